// What the tests against a real ser2net share: a device on a pty whose slave
// ser2net serves on the loopback address, the two URLs it is reached by, and
// frames whose bodies look like Telnet commands.
#ifndef QEL_UART_TESTS_SER2NET_SERVED_DEVICE_H
#define QEL_UART_TESTS_SER2NET_SERVED_DEVICE_H

#include <chrono>
#include <ostream>
#include <string>

#include "line_frames.h"
#include "pty_pair.h"
#include "ser2net_server.h"

// The two kinds of line a device server offers.
enum class Scheme { Rfc2217, Tcp };

inline const char* SchemeName(Scheme scheme) {
    return scheme == Scheme::Rfc2217 ? "Rfc2217" : "Tcp";
}

inline void PrintTo(Scheme scheme, std::ostream* out) { *out << SchemeName(scheme); }

// The test plays the device on `device`'s master; ser2net serves its slave.
struct ServedDevice {
    PtyPair device;
    Ser2netServer server{device.SlavePath()};

    std::string Url(Scheme scheme) const {
        return scheme == Scheme::Rfc2217 ? server.Rfc2217Url() : server.TcpUrl();
    }
    // ser2net opens the device only once a client has connected; on a raw
    // port the client's connect completes before that, so a test waits for
    // it before its device sends.
    bool Ready() { return server.WaitHoldsDevice(true, std::chrono::seconds(5)); }
};

// Frame `seq` of `length` bytes (at least 40) with random bytes and, in the
// middle of its body, what a Telnet decoder would take for commands if a
// side forgot to double or undo the 0xFF it sends: a doubled IAC, IAC SE,
// the start of a COM-PORT subnegotiation, IAC WILL ECHO, a lone IAC before
// 0x7E; its last byte is 0xFF too, so that an IAC ends a chunk.
inline Bytes TelnetLookalikeFrame(size_t length, uint32_t seq, uint32_t seed) {
    Bytes frame = LineFrame(length, seq, seed);
    const unsigned char planted[] = {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x01,
                                     0xFF, 0xFB, 0x01, 0xFF, 0x7E, 0xFF, 0xFF, 0xFF};
    const size_t at = 10 + (length - 10 - sizeof planted) / 2;
    for (size_t i = 0; i < sizeof planted; ++i) frame[at + i] = planted[i];
    frame.back() = 0xFF;
    return frame;
}

#endif  // QEL_UART_TESTS_SER2NET_SERVED_DEVICE_H
