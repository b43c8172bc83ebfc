// The subset of Win32 kernel services that the library core calls.
//
// The core calls these names with Win32's values on every platform. On
// Windows they bind to kernel32; on Linux the POSIX backend (platform/posix)
// provides them over termios and pthreads, and the unit tests link a scripted
// fake (platform/fake) instead. Written from the public documentation of the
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
typedef ULONG_PTR SIZE_T;
typedef unsigned long(QEL_WINAPI* LPTHREAD_START_ROUTINE)(void* parameter);

#define INVALID_HANDLE_VALUE ((HANDLE)(ULONG_PTR)-1)

// CreateFileA. COM port n is the device whose path is this prefix followed
// by n in decimal ("\\.\COM3"); the POSIX backend maps such paths to ttys.
inline constexpr char kComDevicePrefix[] = "\\\\.\\COM";

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u
// Reads and writes on the handle run side by side, each with an OVERLAPPED
// record of its own; a call without one is refused.
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Last-error codes of the calls on a handle opened with FILE_FLAG_OVERLAPPED
#define ERROR_BUSY 170u                 // no record is free for one more call
#define ERROR_OPERATION_ABORTED 995u    // a cancel ended the call
#define ERROR_IO_INCOMPLETE 996u        // GetOverlappedResult: still under way
#define ERROR_IO_PENDING 997u           // ReadFile, WriteFile: under way
#define ERROR_NOT_FOUND 1168u           // CancelIoEx: nothing to cancel

// EscapeCommFunction
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u
#define SETBREAK 8u
#define CLRBREAK 9u

// PurgeComm
#define PURGE_TXCLEAR 0x4u
#define PURGE_RXCLEAR 0x8u

// DCB codes
#define DTR_CONTROL_DISABLE 0u
#define DTR_CONTROL_ENABLE 1u
#define RTS_CONTROL_DISABLE 0u
#define RTS_CONTROL_ENABLE 1u
#define RTS_CONTROL_HANDSHAKE 2u
#define NOPARITY 0u
#define ODDPARITY 1u
#define EVENPARITY 2u
#define MARKPARITY 3u
#define SPACEPARITY 4u
#define ONESTOPBIT 0u
#define ONE5STOPBITS 1u
#define TWOSTOPBITS 2u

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

// Serial line settings record (28 bytes).
typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB;

typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS;

// The record of one read or write under way on a handle opened with
// FILE_FLAG_OVERLAPPED (20 bytes on 32-bit Windows, 32 on x64). The system
// keeps the call's state in the first two fields until it completes, and
// then sets `hEvent`; the record must stay in place until then.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED;

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT;

// Files and serial lines
QEL_KERNEL_API HANDLE QEL_WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess,
                                             DWORD shareMode,
                                             SECURITY_ATTRIBUTES* securityAttributes,
                                             DWORD creationDisposition,
                                             DWORD flagsAndAttributes,
                                             HANDLE templateFile);
QEL_KERNEL_API BOOL QEL_WINAPI CloseHandle(HANDLE object);
QEL_KERNEL_API BOOL QEL_WINAPI ReadFile(HANDLE file, void* buffer, DWORD bytesToRead,
                                        DWORD* bytesRead, OVERLAPPED* overlapped);
QEL_KERNEL_API BOOL QEL_WINAPI WriteFile(HANDLE file, const void* buffer,
                                         DWORD bytesToWrite, DWORD* bytesWritten,
                                         OVERLAPPED* overlapped);
QEL_KERNEL_API BOOL QEL_WINAPI EscapeCommFunction(HANDLE file, DWORD function);
QEL_KERNEL_API BOOL QEL_WINAPI GetCommState(HANDLE file, DCB* dcb);
QEL_KERNEL_API BOOL QEL_WINAPI SetCommState(HANDLE file, DCB* dcb);
QEL_KERNEL_API BOOL QEL_WINAPI SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
QEL_KERNEL_API BOOL QEL_WINAPI ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat);
QEL_KERNEL_API BOOL QEL_WINAPI PurgeComm(HANDLE file, DWORD flags);
// The result of the read or write that `overlapped` records: the bytes it
// moved in `*transferred`, and 0 with the call's error when it failed (or,
// with `wait` 0, ERROR_IO_INCOMPLETE while it is still under way).
QEL_KERNEL_API BOOL QEL_WINAPI GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped,
                                                   DWORD* transferred, BOOL wait);
// Asks the read or write on `file` that `overlapped` records (every one on
// `file` when null), from whichever thread, to end at once; it then
// completes with ERROR_OPERATION_ABORTED, or with what it did before the
// request. 0 with ERROR_NOT_FOUND when no such call is under way.
QEL_KERNEL_API BOOL QEL_WINAPI CancelIoEx(HANDLE file, OVERLAPPED* overlapped);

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
