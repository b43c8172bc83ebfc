// The core's memory on Windows: blocks from the process heap.
#include "core_primitives.h"

#include "heap.h"

void* QelAlloc(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void QelFree(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
