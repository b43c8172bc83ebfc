// kernel32's communications calls and records, as the line over kernel32
// (com_line.cpp) uses them: the file that is a COM port, its settings record
// (DCB), its time-outs, its modem lines and purges.
//
// Written from the public documentation of the services: only what the
// library uses is declared. The scripted fake (platform/fake) provides the
// same calls for the unit tests.
#ifndef QEL_UART_PLATFORM_WIN32_COMM_H
#define QEL_UART_PLATFORM_WIN32_COMM_H

#include "platform/kernel.h"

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
struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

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

#endif  // QEL_UART_PLATFORM_WIN32_COMM_H
