// Lines across the network: a serial device server reached over TCP, with
// the serial port control option of Telnet ("rfc2217://HOST:PORT") or as
// plain bytes ("tcp://HOST:PORT"). The protocol is the network client's
// (platform/net/net_client.h), on the POSIX socket service
// (socket_service.cpp); net_line.cpp puts it behind the line handle's calls
// (files.cpp, serial.cpp), and above them the library sees a line like any
// other.
#ifndef QEL_UART_POSIX_NET_LINE_H
#define QEL_UART_POSIX_NET_LINE_H

#include <string>

#include "platform/kernel.h"
#include "platform/net/net_client.h"

namespace qel_posix {

struct File;

// Where a network path leads, as ParseNetworkPath reads it.
struct NetworkAddress {
    bool telnet = false;  // rfc2217:// (else tcp://)
    std::string host;     // a name, or an address (IPv6 without its brackets)
    std::string port;     // 1 to 65535, in decimal
};

// Whether `path` names a network line at all (its scheme is one of the two,
// in any case).
bool IsNetworkPath(const std::string& path);
// Reads "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (HOST may be "[v6]"; the
// scheme in any case), as platform/net/net_path.h does. False for anything
// else: another scheme, no port or one out of range, credentials, a path, a
// query; `fault` (when given) then says which part is wrong.
bool ParseNetworkPath(const std::string& path, NetworkAddress& address,
                      std::string* fault = nullptr);

// Opens the line `path` names into `file`, whose calls are then the network
// line's (kNetworkLine, line_calls.h): resolves the host once, connects,
// and on a Telnet line agrees on the options with the server; every step is
// bounded on the clock and ended at once by a CancelSynchronousIo on the
// calling thread. False when the line could not be opened, with the reason
// noted (failure.h).
bool OpenNetworkLine(File& file, const std::string& path);
// The handle of the line is being closed: every wait on it ends.
void StopNetLine(qel_net::NetClient* line);
void DeleteNetLine(qel_net::NetClient* line);

using qel_net::kNetworkDeliveryPeriod;

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_NET_LINE_H
