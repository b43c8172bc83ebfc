// The line settings a user gives a command (--baud, --data, --parity,
// --stop, --dtr), checked with short messages, and how the library and the
// output take them.
#ifndef QEL_UART_TOOL_LINE_SETTINGS_H
#define QEL_UART_TOOL_LINE_SETTINGS_H

#include <string>

namespace CLI {
class App;
}

namespace tool {

// OpenPort's settings unless the user gives others: 115200 bit/s, 8 data
// bits, no parity, two stop bits, DTR raised.
struct LineSettings {
    unsigned long baud = 115200;
    int data = 8;
    std::string parity = "none";  // none, odd, even, mark, space
    std::string stop = "2";       // 1, 1.5, 2
    std::string dtr = "on";       // on, off

    // SetState's codes.
    unsigned char ParityCode() const;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    unsigned char StopCode() const;    // 0 one, 1 one and a half, 2 two
    bool DtrOn() const { return dtr == "on"; }
    // "115200 8N2", "9600 7E1"; " DTR off" is added when DTR stays low.
    std::string Describe() const;
};

// Adds the options to `command`; the values land in `settings`, which must
// outlive the parse.
void AddLineOptions(CLI::App& command, LineSettings& settings);

}  // namespace tool

#endif  // QEL_UART_TOOL_LINE_SETTINGS_H
