// What the compiler expects from a C runtime, for modules that link none (the
// shipped DLL and the freestanding test host): the copy and fill functions it
// emits calls to, operator new and delete, and the pure-call handler. Only
// kernel32 is used.
//
// operator new and delete work on the process heap. A Windows host built with
// Microsoft's runtime allocates there as well, so an object that the host
// created with new may be deleted through the DLL's deleting destructor.
#include <stddef.h>

#include "heap.h"

// Built with -ffreestanding, so the compiler never turns these loops into
// calls of the functions being defined.
extern "C" void* memcpy(void* to, const void* from, size_t bytes) {
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    while (bytes-- != 0) *d++ = *s++;
    return to;
}

extern "C" void* memmove(void* to, const void* from, size_t bytes) {
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        while (bytes-- != 0) *d++ = *s++;
    } else if (d > s) {
        while (bytes-- != 0) d[bytes] = s[bytes];
    }
    return to;
}

extern "C" void* memset(void* to, int value, size_t bytes) {
    unsigned char* d = static_cast<unsigned char*>(to);
    while (bytes-- != 0) *d++ = static_cast<unsigned char>(value);
    return to;
}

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

// A pure virtual function was called: a program fault with no sound way on.
// Stop here, where a debugger shows the caller.
extern "C" int __cdecl _purecall() { __builtin_trap(); }
