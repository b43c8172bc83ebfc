// Lines across the network in the Windows builds: "rfc2217://HOST:PORT" and
// "tcp://HOST:PORT" through the network client (platform/net/net_client.h)
// on the Winsock socket service (socket_service.cpp).
//
// A network line's handle is a value this file hands out and alone
// recognises: kNetHandleBase plus four times the line's slot in a table of
// its own. It is no kernel32 handle (those are multiples of four, and far
// below the base), so line_kinds.cpp tells the two kinds apart by the value
// alone, and a COM port's handle stays the real kernel32 handle. Each line
// in the table is counted while a call runs on it, so that a close on one
// thread stops the waits of the others and frees the line once the last
// call has left; a closed or forged handle is refused.
#ifndef QEL_UART_PLATFORM_WIN32_NET_LINE_H
#define QEL_UART_PLATFORM_WIN32_NET_LINE_H

#include "platform/line.h"

// Whether `line` is a network line's handle (open or closed since).
bool QelIsNetLineHandle(HANDLE line);

// The line interface's calls (platform/line.h) on a network line.
HANDLE QelNetLineOpen(const char* path);
BOOL QelNetLineClose(HANDLE line);
BOOL QelNetLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got);
BOOL QelNetLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written);
BOOL QelNetLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs);
BOOL QelNetLineCancel(HANDLE line);
// Ends the waits of a network open under way on `thread`, which has no
// handle yet; 0 when that thread opens none.
BOOL QelNetLineCancelOpen(HANDLE thread);
BOOL QelNetLineGetSettings(HANDLE line, QelLineSettings* held);
BOOL QelNetLineConfigure(HANDLE line, const QelLineSettings* asked);
BOOL QelNetLineSetModem(HANDLE line, QelModemLine which, int on);
BOOL QelNetLineSetBreak(HANDLE line, int on);
BOOL QelNetLineDiscardInput(HANDLE line);
BOOL QelNetLineClearErrors(HANDLE line);
BOOL QelNetLineAnswers(HANDLE line);
DWORD QelNetLineBytesLost(HANDLE line);

// The sentence of the calling thread's last failure on a network line, when
// `code` (GetLastError's value) is still that failure's: written into `text`
// (at most `size` - 1 characters and a terminator). False when the thread
// has none, or when the client left the wording to the caller.
bool QelNetLineFailure(DWORD code, char* text, DWORD size);

#endif  // QEL_UART_PLATFORM_WIN32_NET_LINE_H
