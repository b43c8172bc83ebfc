// The client side of a line across the network: a serial device server
// reached over TCP, with Telnet's serial port control option
// ("rfc2217://HOST:PORT") or as plain bytes ("tcp://HOST:PORT").
//
// The whole protocol lives here: the Telnet option agreement, the serial
// port control commands for the settings, the modem lines, breaks and
// purges and the waits for the server's answers, the data kept while no
// read runs, the bound on bytes the server has not acknowledged, and the
// sentences of the reasons of failures. It runs on the socket service
// (socket_service.h) and the kernel-shaped primitives (platform/kernel.h),
// freestanding like the library core, so that every backend puts its own
// line handle in front of it: platform/posix/net_line.cpp on POSIX.
//
// Threads. One thread reads (NetRead) while others write, set and purge;
// each call may run beside any other on the same line. Whoever reads the
// socket "pumps" it: the reader in NetRead, or a setting, a purge or the
// open waiting for the server's answer when no read runs. The pump takes
// the server's commands out of the stream, answers its negotiations and
// records its answers; data it reads for a caller other than NetRead waits
// in a buffer of the line for the next read. Writes of data and of commands
// go out under one lock, so that a command never lands inside a doubled
// 0xFF.
//
// Every call is bounded on the clock and ended at once by a cancel of the
// socket service (socket_service.h: NetCancel, and on POSIX a
// CancelSynchronousIo on the calling thread), or by NetStop.
#ifndef QEL_UART_PLATFORM_NET_NET_CLIENT_H
#define QEL_UART_PLATFORM_NET_NET_CLIENT_H

#include "qel_uart/win32_types.h"

#include "platform/line.h"
#include "platform/line_failure.h"

namespace qel_net {

struct NetClient;

// Why a call failed: the system's code (socket_service.h's codes) and the
// sentence for the host, or `unsupported` for a control that this kind of
// line does not have (flow control or a break on a plain TCP line), which
// the backend words as it words such refusals of its other lines. An empty
// sentence leaves the wording to the core.
struct NetFault {
    DWORD code;
    bool unsupported;
    char text[kQelReasonSize];
};

// A line for `path`, not connected yet: the path read, the line's memory
// and its socket had. Null, with the fault, for a path that is no network
// path or when memory or a socket cannot be had.
NetClient* NetCreate(const char* path, NetFault* fault);
// Resolves the host, connects, and on a Telnet line agrees on the options
// with the server and asks what the line is set to; then watches the new
// connection for a moment, so that a server that hangs up at once (one that
// serves another client) fails the open. False, with the fault, when the
// line could not be opened.
bool NetConnect(NetClient* line, NetFault* fault);
// Ends at once the wait that a call on the line is in, or the next one.
void NetCancel(NetClient* line);
// The line's handle is being closed: every call waiting on it ends now,
// and every later one fails.
void NetStop(NetClient* line);
// Frees the line; no call may run on it.
void NetClose(NetClient* line);

// Whether the line speaks Telnet (rfc2217://) rather than plain bytes.
bool NetIsTelnet(const NetClient* line);

// Reads what has arrived, up to `size` bytes, into `buffer`, and its count
// into `*got`; when nothing has, waits up to `waitMs` (0: not at all) for the
// first byte. A read of no bytes asks whether the connection stands, taking
// nothing from the line and never waiting for a read beside it. Fails once
// the server has hung up, and when a cancel or a close ends its wait. While
// it waits it also sends what a stalled write left unsent of a doubled 0xFF
// or a command, once the socket takes bytes again.
bool NetRead(NetClient* line, void* buffer, DWORD size, DWORD waitMs, DWORD* got,
             NetFault* fault);
// Writes `count` bytes, and the count that left into `*written`: a server
// that takes no byte for a while ends the write with the bytes written so
// far, successfully; one that has taken nothing for the drain bound has
// hung up, and this write and every later one fail.
bool NetWrite(NetClient* line, const void* bytes, DWORD count, DWORD* written,
              NetFault* fault);

// What the line is set to: as the server last confirmed it (as asked, for
// DTR and RTS, until the server answers), or on a plain TCP line as it was
// last set.
void NetGetSettings(NetClient* line, QelLineSettings* held);
// Sends the settings to the server and waits for its answers: fails when it
// does not answer within the bound or answers other settings. A plain TCP
// line keeps them (it has no one to send them to), and has no flow control.
bool NetConfigure(NetClient* line, const QelLineSettings& asked, NetFault* fault);
// Raises or lowers DTR or RTS; starts or ends a break (Telnet lines only).
bool NetSetModem(NetClient* line, QelModemLine which, bool on, NetFault* fault);
bool NetSetBreak(NetClient* line, bool on, NetFault* fault);
// Drops the bytes received (`input`) and asks the server to drop those it
// holds either way, waiting for its answer on a Telnet line.
bool NetPurge(NetClient* line, bool input, bool output, NetFault* fault);

// The bytes that have arrived and not been read, and those sent and not yet
// acknowledged (0 where not known).
void NetQueues(NetClient* line, DWORD* in, DWORD* out);
// The received bytes the line dropped since the last call: the bytes of
// broken Telnet subnegotiations, and data past the bound of what is kept
// while no read runs.
DWORD NetBytesLost(NetClient* line);

// How long a network line may keep bytes back before they reach the reader.
// Beside the adapter behind the server and the server's own gathering of
// characters, one lost segment holds the bytes behind it until TCP sends it
// again: at least Linux's shortest retransmission time-out, 200 ms, plus the
// network's jitter. A pause that long inside a frame is one the line
// explains.
inline constexpr DWORD kNetworkDeliveryPeriod = 250;

}  // namespace qel_net

#endif  // QEL_UART_PLATFORM_NET_NET_CLIENT_H
