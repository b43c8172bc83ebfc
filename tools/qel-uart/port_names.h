// COM port numbers as the user writes them, and the device each resolves to.
#ifndef QEL_UART_TOOL_PORT_NAMES_H
#define QEL_UART_TOOL_PORT_NAMES_H

#include <string>

namespace tool {

// The most a port number can be: OpenPort takes one byte.
constexpr int kMaxPort = 255;
// The ports that GetPortCount probes.
constexpr int kProbedPorts = 16;

// "5", "COM5" or "com5" to 5. Throws Failure (usage) for anything else or a
// number outside 1 to 255.
int ParsePort(const std::string& text);

// "COM5".
std::string PortName(int port);

// The device that COM port `port` opens, resolved the way the library does,
// and where that came from (e.g. "QEL_UART_COM5" or "default").
struct Device {
    std::string path;
    std::string source;
};
Device ResolveDevice(int port);

// Why the library could not open COM port `port`, as far as the tool can
// tell from outside: "no such device", "permission denied", or busy.
std::string WhyNotOpen(int port);

// False once the device of COM port `port` has gone (a pseudo-terminal
// whose device ended, an adapter unplugged), where the platform can tell.
bool DevicePresent(int port);

// Throws Failure (line) saying that COM port `port` could not be opened.
[[noreturn]] void FailToOpen(int port);

}  // namespace tool

#endif  // QEL_UART_TOOL_PORT_NAMES_H
