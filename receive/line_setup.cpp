// The line's setup that the start of a port and the reader share: the
// record of the settings the host asked, the line's rate, and its
// time-outs.
#include "receive/line_setup.h"

#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/line_controls.h"
#include "platform/reader_wait.h"
#include "receive/receive_state.h"

namespace {

// The longest write a send makes: a frame of 1024 bytes.
const DWORD kLongestWrite = QEL_FRAME_MAX;
// Slack on top of the time the longest write takes on the wire.
const DWORD kWriteSlack = 100;

}  // namespace

void QelLineRate(HANDLE line, DWORD* baud, DWORD* bitsPerChar) {
    QelLineSettings held;
    *baud = 115200;
    *bitsPerChar = 11;  // start bit, 8 data bits, 2 stop bits
    if (QelLineGetSettings(line, &held) && held.rate != 0) {
        *baud = held.rate;
        *bitsPerChar = 1u + held.dataBits + (held.parity != kQelParityNone ? 1u : 0u) +
                       (held.stopBits == kQelStopOne ? 1u : 2u);
    }
}

namespace {

// The write time-out of the line: the time that the longest write takes at
// the line's rate and character size, plus 100 ms. A line that stops
// draining (a stalled or unplugged adapter, flow control held at the far end)
// ends a write then, with the bytes written so far, so that no caller, the
// reader thread's resend requests included, waits on it without bound. At
// 115200 bit/s and 8N2 that is about 200 ms.
DWORD WriteTimeout(HANDLE line) {
    DWORD baud = 0;
    DWORD bits = 0;
    QelLineRate(line, &baud, &bits);
    // At most 1024 * 259 * 1000 bit-milliseconds: 32 bits hold it.
    const DWORD bitTime = kLongestWrite * bits * 1000u;
    const DWORD wire = bitTime / baud + (bitTime % baud != 0 ? 1u : 0u);
    return kWriteSlack + wire;
}

}  // namespace

QelLineSettings QelAskedSettings(const QelAskedLine& asked) {
    QelLineSettings settings;
    settings.rate = asked.baudRate;
    settings.dataBits = asked.byteSize;
    settings.parity = asked.parity;
    settings.stopBits = asked.stopBits;
    settings.flow = asked.flow;
    settings.dtr = asked.dtr;
    settings.rts = asked.rts;
    return settings;
}

BOOL QelSetLineTimeouts(HANDLE line, DWORD readWait) {
    return QelLineSetWaits(line, readWait, WriteTimeout(line));
}

BOOL QelApplyAskedLine(HANDLE line, const QelAskedLine& asked) {
    const QelLineSettings settings = QelAskedSettings(asked);
    if (!QelLineConfigure(line, &settings)) return 0;
    if (asked.rs485) {
        const QelRs485 rs485 = {1, asked.rs485DelayBeforeMs, asked.rs485DelayAfterMs};
        if (!QelLineSetRs485(line, &rs485)) return 0;
    }
    // A latency timer the process may not write was said when the host set
    // it; the mode itself is what counts here.
    if (asked.lowLatency && QelLineSetLowLatency(line, 1) == kLowLatencyRefused) return 0;
    return 1;
}

#if !defined(_WIN32)
// A backend that opens and waits on a waiting reader's line as on any other
// (on POSIX, a line's reads and writes run side by side and a cancel ends a
// wait in any case) has no definitions of its own for these two: these
// stand in, and give way to a backend's own where it links one (the fake's
// Win32 line, platform/win32/com_line.cpp). The Windows builds always link
// their own.
__attribute__((weak)) HANDLE QelLineOpenForReader(const char* path, int) {
    return QelLineOpen(path);
}

__attribute__((weak)) DWORD QelLineLongestInputWait(HANDLE) { return QelLongestInputWait(); }
#endif
