// The paths of lines across the network: "rfc2217://HOST:PORT" (Telnet with
// the serial port control option) and "tcp://HOST:PORT" (plain bytes).
// Freestanding, for every backend.
#ifndef QEL_UART_PLATFORM_NET_NET_PATH_H
#define QEL_UART_PLATFORM_NET_NET_PATH_H

#include <stddef.h>

namespace qel_net {

// The longest host name (DNS's limit), and a port's most digits.
inline constexpr size_t kHostMost = 253;
inline constexpr size_t kPortDigitsMost = 5;

// Where a network path leads.
struct NetAddress {
    bool telnet;                        // rfc2217:// (else tcp://)
    char host[kHostMost + 1];           // a name, or an address (IPv6 without its brackets)
    char port[kPortDigitsMost + 1];     // 1 to 65535, in decimal
};

// Whether `path` names a network line at all (its scheme is one of the two,
// in any case).
bool IsNetworkPath(const char* path);

// Reads "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (HOST may be "[v6]"; the
// scheme in any case). False for anything else: another scheme, no port or
// one out of range, credentials, a path, a query; `*fault` (when `fault` is
// not null) then says which part is wrong, in a sentence for the reason of a
// failed open.
bool ParseNetworkPath(const char* path, NetAddress& address, const char** fault);

}  // namespace qel_net

#endif  // QEL_UART_PLATFORM_NET_NET_PATH_H
