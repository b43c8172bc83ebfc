// The line's setup that the start of a port and the reader share: the
// line's rate, the record of the settings the host asked, and the line's
// time-outs.
#ifndef QEL_UART_RECEIVE_LINE_SETUP_H
#define QEL_UART_RECEIVE_LINE_SETUP_H

#include "qel_uart/win32_types.h"

#include "platform/line.h"

// The line's rate in bit/s and the bits of one character on it (start,
// data, parity and stop bits); 115200 and 11 (8N2) for a line that reports
// no settings.
void QelLineRate(HANDLE line, DWORD* baud, DWORD* bitsPerChar);
struct QelAskedLine;
// The line's settings for what the host asked (SetState, a reconnect): flow
// control as asked (none after SetState), parity sent but not checked, DTR
// and RTS as asked (RTS follows the flow control under RTS/CTS).
QelLineSettings QelAskedSettings(const QelAskedLine& asked);
// Gives the line what the host asked of it, as a reconnect does: the
// settings of QelAskedSettings, then RS-485 and low latency where the host
// turned them on. 0 when the line refuses any of it.
BOOL QelApplyAskedLine(HANDLE line, const QelAskedLine& asked);
// Sets the line's waits: reads wait up to `readWait` ms for their first
// byte (0: they return at once) and return with what has arrived; writes end
// at the line's write bound. The platform's result.
BOOL QelSetLineTimeouts(HANDLE line, DWORD readWait);

#endif  // QEL_UART_RECEIVE_LINE_SETUP_H
