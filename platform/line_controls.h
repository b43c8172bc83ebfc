// The line controls that kernel32's records do not carry: RS-485 direction
// control and the adapter's low-latency mode, and what the line holds of
// them. Each backend says which of its lines take them; a line that cannot
// fails the call with a reason (QelLineFailure, kQelLineControl).
#ifndef QEL_UART_PLATFORM_LINE_CONTROLS_H
#define QEL_UART_PLATFORM_LINE_CONTROLS_H

#include "platform/core_primitives.h"
#include "qel_uart/win32_types.h"

// RS-485 direction control: the driver raises RTS while it sends, and
// holds it `delayBeforeMs` before the first bit and `delayAfterMs` after
// the last.
struct QelRs485 {
    int on;
    DWORD delayBeforeMs;
    DWORD delayAfterMs;
};

// What the line holds beyond its settings. -1 in a flag: the line has no such
// control.
struct QelLineExtras {
    // 1 when the settings' DTR and RTS are the line's own modem lines; 0 for
    // a line without them (a pseudo-terminal), whose settings only say what
    // was set.
    int modemLines;
    int rs485;  // 1 on, 0 off, -1 none
    DWORD rs485DelayBeforeMs;
    DWORD rs485DelayAfterMs;
    int lowLatency;  // 1 on, 0 off, -1 none
    // The USB serial adapter's latency timer in milliseconds; 0 where the
    // system shows none.
    DWORD latencyTimerMs;
};

// What QelLineSetLowLatency tells.
const int kLowLatencyRefused = 0;  // the line has no low-latency mode
const int kLowLatencySet = 1;      // the mode, and the latency timer where there is one
const int kLowLatencyTimerKept = 2;  // the mode, but the latency timer could not be written

// Turns RS-485 direction control on or off as `asked` says; 0 when the line
// refuses it.
QEL_PLATFORM_API BOOL QelLineSetRs485(HANDLE line, const QelRs485* asked);
// Turns the driver's low-latency mode on or off, with a USB serial adapter's
// latency timer set to 1 ms (on) or back to 16 ms (off) where there is one.
QEL_PLATFORM_API int QelLineSetLowLatency(HANDLE line, int on);
// Fills `held` with what the line holds now.
QEL_PLATFORM_API void QelLineExtrasOf(HANDLE line, QelLineExtras* held);

// What the system shows of the port at `path` (as QelLineOpen names it)
// without opening it, below `root` (null or empty: the machine's own): a
// USB adapter's latency timer in ms (-1: none shown) and a UART's clock in
// Hz (0: none shown). 1 when it showed either.
QEL_PLATFORM_API int QelPortControlsUnder(const char* root, const char* path, int* latencyTimerMs,
                                          DWORD* uartClock);

#endif  // QEL_UART_PLATFORM_LINE_CONTROLS_H
