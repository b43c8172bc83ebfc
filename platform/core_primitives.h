// The primitives the library core builds on: blocks of memory from the
// platform layer, byte copies and atomic flags.
//
// The shipped Windows DLL links no C runtime, so the core takes its memory
// from the platform layer and its copies and atomics from the compiler's
// builtins, which every backend's compiler (gcc, clang) provides.
#ifndef QEL_UART_PLATFORM_CORE_PRIMITIVES_H
#define QEL_UART_PLATFORM_CORE_PRIMITIVES_H

#include <stddef.h>

#if defined(_WIN32)
#define QEL_PLATFORM_API extern "C"
#else
#define QEL_PLATFORM_API extern "C" __attribute__((visibility("hidden")))
#endif

// One block of `bytes` bytes, or null when the memory cannot be had.
QEL_PLATFORM_API void* QelAlloc(size_t bytes);
// Releases a block from QelAlloc; null is ignored.
QEL_PLATFORM_API void QelFree(void* block);

inline void QelCopy(void* to, const void* from, size_t bytes) {
    __builtin_memcpy(to, from, bytes);
}

// Copy between ranges that may overlap.
inline void QelMove(void* to, const void* from, size_t bytes) {
    __builtin_memmove(to, from, bytes);
}

inline void QelFill(void* to, int value, size_t bytes) {
    __builtin_memset(to, value, bytes);
}

// Copies the text `from` into `to`, which holds `room` characters, cut to
// fit and always terminated (nothing is written when `room` is 0).
inline void QelCopyText(char* to, size_t room, const char* from) {
    if (room == 0) return;
    size_t n = 0;
    for (; from[n] != '\0' && n + 1 < room; ++n) to[n] = from[n];
    to[n] = '\0';
}

// Plain int flags shared between threads without a lock: every load sees the
// latest store of the other thread.
inline int QelAtomicLoad(const volatile int* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

inline void QelAtomicStore(volatile int* flag, int value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

#endif  // QEL_UART_PLATFORM_CORE_PRIMITIVES_H
