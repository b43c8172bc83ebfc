// The platform layer's memory (core_primitives.h) on the C library's heap.
#include <stdlib.h>

#include "platform/core_primitives.h"

void* QelAlloc(size_t bytes) { return malloc(bytes); }

void QelFree(void* block) { free(block); }
