// What the compiler expects from a C runtime, for modules that link none (the
// shipped DLL and the freestanding test host): the copy and fill functions it
// emits calls to, and the pure-call handler. The DLL's operator new and
// delete are in global_new.cpp.
#include <stddef.h>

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

// A pure virtual function was called: a program fault with no sound way on.
// Stop here, where a debugger shows the caller.
extern "C" int __cdecl _purecall() { __builtin_trap(); }
