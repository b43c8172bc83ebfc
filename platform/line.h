// The line as the library core sees it: one set of calls on the HANDLE that
// a port object holds, whatever kind of line is behind it.
//
// The kind of line (a terminal, a line across the network, a Windows COM
// port, the tests' fake) is decided once, when QelLineOpen opens the path;
// every later call goes to that kind's own code, and nothing in the core
// asks which kind it has. Each backend implements these calls:
// platform/win32/com_line.cpp over kernel32 (in the DLL, and over the fake
// in the unit tests), platform/posix over termios and sockets.
//
// A call that fails returns 0 (INVALID_HANDLE_VALUE for the open) and
// leaves its reason, the system's error code and a sentence, for
// QelLineFailure (line_failure.h) on the calling thread.
#ifndef QEL_UART_PLATFORM_LINE_H
#define QEL_UART_PLATFORM_LINE_H

#include "qel_uart/win32_types.h"

#include "platform/core_primitives.h"

// Parity, and the stop bits, as the public API's settings give them.
enum QelParity : BYTE {
    kQelParityNone = 0,
    kQelParityOdd = 1,
    kQelParityEven = 2,
    kQelParityMark = 3,
    kQelParitySpace = 4
};
enum QelStopBits : BYTE { kQelStopOne = 0, kQelStopOneAndHalf = 1, kQelStopTwo = 2 };

// What a line is set to: its character format, its flow control (a
// QEL_FLOW_ value) and its two modem outputs (1 raised). Under RTS/CTS flow
// control RTS is the flow control's, whatever `rts` says. Parity is sent as
// set but never checked on input: a byte with a parity error is kept.
struct QelLineSettings {
    DWORD rate;  // bit/s
    BYTE dataBits;  // 5 to 8
    BYTE parity;  // a QelParity
    BYTE stopBits;  // a QelStopBits
    BYTE flow;
    BYTE dtr;
    BYTE rts;
};

// The modem outputs a host may set by themselves.
enum QelModemLine { kQelDtr, kQelRts };

// Opens the line that `path` names, for reading and writing, held by this
// process alone. A COM port is "\\.\COM<n>" on every platform; the other
// paths are each backend's (a device file, "rfc2217://HOST:PORT",
// "tcp://HOST:PORT"). A new line reads and writes without waiting until
// QelLineSetWaits says otherwise.
QEL_PLATFORM_API HANDLE QelLineOpen(const char* path);
// Closes the line: every call on it after this fails.
QEL_PLATFORM_API BOOL QelLineClose(HANDLE line);

// Reads what has arrived, up to `size` bytes, into `buffer`, and its count
// into `*got`. When nothing has arrived, the read waits up to the first-byte
// wait that QelLineSetWaits gave and returns as soon as one byte comes, or
// with none when the wait runs out (a wait of 0: at once). Fails once the
// line has gone (a device unplugged, a server that hung up), and when
// QelLineCancel ends its wait.
QEL_PLATFORM_API BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got);
// Writes `count` bytes, and the count the line took into `*written`. A line
// that stops taking bytes ends the write, successfully, with the bytes it
// took so far: on kernel32 at the write bound that QelLineSetWaits gave, on
// POSIX once no byte has left for the backend's stall bound (100 ms).
QEL_PLATFORM_API BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written);
// The waits of the line's reads and writes, in milliseconds: a read waits up
// to `firstByteMs` for its first byte (0: it returns at once); a write ends
// after `writeMs` (0: it waits until the line takes every byte).
QEL_PLATFORM_API BOOL QelLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs);
// Ends at once the read or write on `line`, and any other wait of the
// platform's, that the thread `thread` waits in; 0 when it waits in none.
QEL_PLATFORM_API BOOL QelLineCancel(HANDLE line, HANDLE thread);

// What the line is set to now. Fails for a handle that is no line.
QEL_PLATFORM_API BOOL QelLineGetSettings(HANDLE line, QelLineSettings* held);
// Sets the line as `asked` says, all of it or, refused, none of it.
QEL_PLATFORM_API BOOL QelLineConfigure(HANDLE line, const QelLineSettings* asked);
// Raises (`on` 1) or lowers one modem output.
QEL_PLATFORM_API BOOL QelLineSetModem(HANDLE line, QelModemLine which, int on);
// Starts (`on` 1) or ends a break.
QEL_PLATFORM_API BOOL QelLineSetBreak(HANDLE line, int on);
// Drops every received byte the line holds and has not handed on.
QEL_PLATFORM_API BOOL QelLineDiscardInput(HANDLE line);
// Clears the line's error state (an overrun, a framing error), so that a
// driver that stops reading at one reads on.
QEL_PLATFORM_API BOOL QelLineClearErrors(HANDLE line);
// Whether the line still answers: 0 once its device or server has gone.
// Takes nothing from the line, so a reader may read beside it.
QEL_PLATFORM_API BOOL QelLineAnswers(HANDLE line);

// The longest, in milliseconds, that the line's driver or adapter may keep
// received bytes before it hands them on: a USB serial adapter's latency
// timer where the driver tells it, else 16, the common adapters' default.
QEL_PLATFORM_API DWORD QelLineDeliveryPeriod(HANDLE line);
// The size, in bytes, of the packets in which the line's adapter hands
// received bytes on: a USB serial adapter's bulk-in packet size where the
// system shows it, else 64, a full-speed adapter's, for a USB adapter whose
// endpoint is not shown; 0 for a line that hands bytes on as they come (a
// built-in UART, a pseudo-terminal, a network line).
QEL_PLATFORM_API DWORD QelLinePacketBytes(HANDLE line);
// The received bytes that the line itself dropped since the last call, for
// the reader to count with the object's dropped bytes: a network line's
// broken commands and the device data it had no room for; 0 on a local line.
QEL_PLATFORM_API DWORD QelLineBytesLost(HANDLE line);

#endif  // QEL_UART_PLATFORM_LINE_H
