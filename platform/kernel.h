// The subset of Win32 kernel services that the library core calls: threads,
// events, waits, the clock, critical sections. (The core reaches a line
// through platform/line.h.)
//
// The core calls these names with Win32's values on every platform. On
// Windows they bind to kernel32; on Linux the POSIX backend (platform/posix)
// provides them over pthreads, and the unit tests link a scripted fake
// (platform/fake) instead. Written from the public documentation of the
// services: only what the library uses is declared.
#ifndef QEL_UART_PLATFORM_KERNEL_H
#define QEL_UART_PLATFORM_KERNEL_H

#include "qel_uart/win32_types.h"

#if defined(_WIN32)
#define QEL_KERNEL_API extern "C" __declspec(dllimport)
#else
// Never exported from the shared library: hosts see only CQel_Uart.
#define QEL_KERNEL_API extern "C" __attribute__((visibility("hidden")))
#endif

typedef const char* LPCSTR;
// The record that the critical section services take (the public headers'
// name for it, kept free of any clash with <windows.h>).
typedef QEL_CRITICAL_SECTION CRITICAL_SECTION;
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED;
typedef ULONG_PTR SIZE_T;
typedef unsigned long(QEL_WINAPI* LPTHREAD_START_ROUTINE)(void* parameter);

#define INVALID_HANDLE_VALUE ((HANDLE)(ULONG_PTR)-1)

// A COM port's path on every platform: this prefix followed by the port's
// number in decimal ("\\.\COM3"); the POSIX backend maps such paths to
// ttys.
inline constexpr char kComDevicePrefix[] = "\\\\.\\COM";

#define MAXDWORD 0xFFFFFFFFu

// Waits
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// Entry point reasons
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// Closes a handle: a thread's, an event's, a line's.
QEL_KERNEL_API BOOL QEL_WINAPI CloseHandle(HANDLE object);

// Threads, events and waits
QEL_KERNEL_API HANDLE QEL_WINAPI CreateThread(SECURITY_ATTRIBUTES* threadAttributes,
                                              SIZE_T stackSize,
                                              LPTHREAD_START_ROUTINE startAddress,
                                              void* parameter, DWORD creationFlags,
                                              DWORD* threadId);
QEL_KERNEL_API HANDLE QEL_WINAPI CreateEventA(SECURITY_ATTRIBUTES* eventAttributes,
                                              BOOL manualReset, BOOL initialState,
                                              LPCSTR name);
QEL_KERNEL_API BOOL QEL_WINAPI SetEvent(HANDLE event);
QEL_KERNEL_API BOOL QEL_WINAPI ResetEvent(HANDLE event);
QEL_KERNEL_API DWORD QEL_WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
QEL_KERNEL_API void QEL_WINAPI Sleep(DWORD milliseconds);
// Ends the synchronous read or write that `thread` is waiting in, which then
// fails; 0 when the thread waits in none.
QEL_KERNEL_API BOOL QEL_WINAPI CancelSynchronousIo(HANDLE thread);
// Identifiers of threads: the calling thread's, and that of the thread behind
// a handle from CreateThread (0 when there is none).
QEL_KERNEL_API DWORD QEL_WINAPI GetCurrentThreadId();
QEL_KERNEL_API DWORD QEL_WINAPI GetThreadId(HANDLE thread);

// Clock: milliseconds since an arbitrary start, from a monotonic clock; wraps
// after about 49.7 days, so intervals are taken as unsigned differences.
QEL_KERNEL_API DWORD QEL_WINAPI GetTickCount();

// Critical sections
QEL_KERNEL_API void QEL_WINAPI InitializeCriticalSection(CRITICAL_SECTION* section);
QEL_KERNEL_API void QEL_WINAPI EnterCriticalSection(CRITICAL_SECTION* section);
QEL_KERNEL_API void QEL_WINAPI LeaveCriticalSection(CRITICAL_SECTION* section);
QEL_KERNEL_API void QEL_WINAPI DeleteCriticalSection(CRITICAL_SECTION* section);

// The calling thread's last error, as a call that fails sets it: the
// backend's own refusals (a control its lines do not have) set it too.
QEL_KERNEL_API void QEL_WINAPI SetLastError(DWORD code);
QEL_KERNEL_API DWORD QEL_WINAPI GetLastError();

// Debugger output
QEL_KERNEL_API void QEL_WINAPI OutputDebugStringA(LPCSTR text);

// DOS device names: the Win32 backend's port list asks which COM devices
// exist, and what each names, without opening them. `target` receives
// zero-terminated strings ending in an empty one: the devices behind the
// name, or with a null name every DOS device name there is. The result is
// the number of characters stored, 0 when the name is unknown or `size` is
// too small.
QEL_KERNEL_API DWORD QEL_WINAPI QueryDosDeviceA(LPCSTR deviceName, char* target, DWORD size);

// The module's entry point: called by the Windows loader, and by the load
// and unload hooks of the POSIX backend.
extern "C" BOOL QEL_WINAPI DllMain(HANDLE module, DWORD reason, void* reserved);

#endif  // QEL_UART_PLATFORM_KERNEL_H
