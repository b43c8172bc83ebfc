// Win32 base types that the public headers need for the class layouts.
//
// A Windows host gets them from <windows.h>, so that including this header
// beside the host's own Win32 headers never redefines anything. The library's
// own build and freestanding hosts (no Windows SDK) define QEL_UART_OWN_WIN32
// and get our declarations instead, with the same sizes and layouts; those
// may meet <windows.h> as well, included before or after this header, so
// they repeat only the SDK's plain typedefs (which C++ allows) and give the
// critical section record a name of our own, QEL_CRITICAL_SECTION. On Linux
// the same names stand for the platform layer's own handle model.
#ifndef QEL_UART_WIN32_TYPES_H
#define QEL_UART_WIN32_TYPES_H

#if defined(_WIN32) && !defined(QEL_UART_OWN_WIN32)
#include <windows.h>
typedef CRITICAL_SECTION QEL_CRITICAL_SECTION;
#else

typedef void* HANDLE;
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;

#if defined(_WIN32)
typedef unsigned long DWORD;
typedef long LONG;
#if defined(_WIN64)
typedef unsigned long long ULONG_PTR;
#else
typedef unsigned long ULONG_PTR;
#endif

// Layout of the kernel's critical section record (24 bytes on 32-bit Windows).
struct QelCriticalSection {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
typedef QelCriticalSection QEL_CRITICAL_SECTION;

#else  // POSIX

typedef unsigned int DWORD;
typedef int LONG;
typedef unsigned long ULONG_PTR;

// Storage for the POSIX backend's mutex; the backend checks that it fits.
struct QelCriticalSection {
    alignas(16) unsigned char Opaque[64];
};
typedef QelCriticalSection QEL_CRITICAL_SECTION;

#endif
#endif  // own declarations

// Calling convention of kernel services and of thread start routines.
#if defined(_WIN32) && !defined(_WIN64)
#define QEL_WINAPI __stdcall
#else
#define QEL_WINAPI
#endif

// Linkage of the exported class.
#if defined(_WIN32)
#if defined(QEL_UART_STATIC)
#define QEL_UART_API
#elif defined(QEL_UART_BUILDING)
#define QEL_UART_API __declspec(dllexport)
#else
#define QEL_UART_API __declspec(dllimport)
#endif
#else
#define QEL_UART_API __attribute__((visibility("default")))
#endif

#endif  // QEL_UART_WIN32_TYPES_H
