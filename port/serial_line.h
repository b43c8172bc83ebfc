// What the line operations of serial_line.cpp share with the reader and the
// start of a port: the line's rate, its time-outs and the device path of a
// numbered COM port.
#ifndef QEL_UART_PORT_SERIAL_LINE_H
#define QEL_UART_PORT_SERIAL_LINE_H

#include "qel_uart/win32_types.h"

#include "platform/kernel.h"

// Room for the COM device prefix, a sign, ten digits and the terminator.
const int kComPathSize = 32;

// The device path of COM port n: the COM device prefix (platform/kernel.h)
// followed by n in decimal, with a minus sign when n is negative.
void QelComDevicePath(int n, char (&path)[kComPathSize]);

// The values SetTimeout records for a line that OpenCommPort or a start
// opens: the first while a device that wakes up on DTR gets ready, the
// second once it is.
const int kWakeTimeout = 300;
const unsigned long kOpenedTimeout = 900;

// The line's rate in bit/s and the bits of one character on it (start,
// data, parity and stop bits); 115200 and 11 (8N2) for a line that reports
// no settings.
void QelLineRate(HANDLE line, DWORD* baud, DWORD* bitsPerChar);
struct QelAskedLine;
// The line's record for the settings the host asked (SetState, a
// reconnect): no flow control, parity sent but not checked, DTR and RTS as
// asked.
void QelAskedDcb(const QelAskedLine& asked, DCB* dcb);
// Sets the line's time-outs: reads wait up to `readWait` ms for their first
// byte (0: they return at once) and return with what has arrived; writes end
// at the line's write time-out. The platform's result.
BOOL QelSetLineTimeouts(HANDLE line, DWORD readWait);

#endif  // QEL_UART_PORT_SERIAL_LINE_H
