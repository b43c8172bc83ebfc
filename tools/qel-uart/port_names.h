// Ports as the user names them: a COM number or a device path, the device
// each resolves to, and opening it through the library with clear reasons
// when that fails.
#ifndef QEL_UART_TOOL_PORT_NAMES_H
#define QEL_UART_TOOL_PORT_NAMES_H

#include <string>

class CQel_Uart;

namespace tool {

// The most a port number can be: OpenPort takes one byte.
constexpr int kMaxPort = 255;
// The ports that GetPortCount probes.
constexpr int kProbedPorts = 16;

// The device that a path or COM number opens, resolved the way the library
// does, and where that came from ("QEL_UART_COM5", "default" or "path").
struct Device {
    std::string path;
    std::string source;
};
Device ResolveDevice(int port);

// A port named on the command line.
struct Port {
    int number = 0;      // the COM number; 0 when named by path
    std::string open;    // what Open takes: "\\.\COM5", "/dev/ttyUSB0"
    std::string name;    // how output names it: "COM5", "/dev/ttyUSB0"
    Device device;       // where it leads
    // "COM5 (/dev/pts/3)" for a number, the path itself for a path.
    std::string Label() const;
};

// "5", "COM5", "com5", or a device path (anything with a slash or a
// backslash: "/dev/ttyUSB0", "\\.\COM12"). Throws Failure (usage) for
// anything else or a number outside 1 to 255.
Port ParsePort(const std::string& text);

// "COM5".
std::string PortName(int port);

// Why the library could not open `device`, as far as the tool can tell from
// outside: "no such device", "permission denied", busy, or not a terminal.
// `comNumber` (0 for a path) lets the message say how to map a number.
std::string WhyNotOpen(const Device& device, int comNumber);

// Opens the port with OpenPort's settings (115200 bit/s, 8N2): with the
// reader thread started (QelUart_OpenPortPath) when `receive` is set, else
// the line alone. A device that opens but takes no line settings is no
// terminal and is closed again. Throws Failure (line) with the reason.
void OpenLine(CQel_Uart& object, const Port& port, bool receive);

}  // namespace tool

#endif  // QEL_UART_TOOL_PORT_NAMES_H
