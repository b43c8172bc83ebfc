// The DLL's global operator new and delete, on the process heap; only
// kernel32 is used. Hosts never meet them: new and delete of CQel_Uart go to
// the class's own allocation functions, which call these inside the DLL, so
// memory the DLL frees was always taken by the DLL, whatever C runtime the
// host has.
#include <stddef.h>

#include "platform/win32/heap.h"

// Callers of operator new never test for null, and without exceptions there
// is no bad_alloc to throw: an allocation that fails stops the program here
// rather than at a later use of the null pointer. (The library itself
// allocates through QelAlloc, which reports failure.)
void* operator new(size_t bytes) {
    void* block = HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1);
    if (block == nullptr) __builtin_trap();
    return block;
}
void* operator new[](size_t bytes) { return operator new(bytes); }

void operator delete(void* block) noexcept {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
