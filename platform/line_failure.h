// Why a line call of the platform failed, in words a host can show.
//
// Every backend keeps the reason of the calling thread's last failed line
// call (the open, the settings, a read, a write: platform/line.h), and the
// core asks for it right after the failure, on the same thread, to keep it
// with the object (QelUart_LastError).
#ifndef QEL_UART_PLATFORM_LINE_FAILURE_H
#define QEL_UART_PLATFORM_LINE_FAILURE_H

#include "qel_uart/win32_types.h"

#include "platform/core_primitives.h"

// The line calls whose failures have a reason.
enum QelLineCall {
    kQelLineOpen,      // QelLineOpen of a line's path
    kQelLineSettings,  // QelLineGetSettings or QelLineConfigure
    kQelLineRead,      // QelLineRead
    kQelLineWrite,     // QelLineWrite
    kQelLineControl    // a line control: RTS, a break, flow control, RS-485, low latency
};

// The most a reason takes, its terminator included: a path of 255
// characters and the words around it.
const DWORD kQelReasonSize = 320;

// The reason of the calling thread's last failed line call: returns the
// system's error code for it (errno on POSIX, GetLastError's value on
// Windows; 0 when the system gave none), and writes the platform's sentence
// for it, naming `path`, into `text` (at most `size` - 1 characters and a
// terminator). The sentence is empty when the platform has none of its own
// for that failure: the core then words the reason from the call and the
// code.
QEL_PLATFORM_API DWORD QelLineFailure(QelLineCall call, const char* path, char* text,
                                      DWORD size);

#endif  // QEL_UART_PLATFORM_LINE_FAILURE_H
