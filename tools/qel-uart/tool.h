// What the commands of qel-uart share: exit codes, the error that ends a
// command with a message, and the entry point of each command.
#ifndef QEL_UART_TOOL_TOOL_H
#define QEL_UART_TOOL_TOOL_H

#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

// "1 frame", "3 frames".
inline std::string Count(unsigned long long n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Exit codes, the same for every command (listed in --help).
enum Exit : int {
    kExitOk = 0,
    kExitCheckFailed = 1,  // a frame failed its check; the demo lost frames
    kExitUsage = 2,        // unknown command or option, bad hex, bad port number
    kExitLine = 3,         // the port is missing, busy or no terminal, or the line failed
    kExitNoAnswer = 4,     // send --answer: no frame came back
};

// Ends a command: main prints "qel-uart: <message>" and exits with `code`.
class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// Each command adds its subcommand and options to the application; the
// callback it installs runs the command once the whole line has parsed and
// throws Failure when the command fails.
void AddPortsCommand(CLI::App& app);
void AddMonitorCommand(CLI::App& app);
void AddSendCommand(CLI::App& app);
void AddChecksumCommand(CLI::App& app);
// simulate and demo need pseudo-terminals; on a platform without them these
// add nothing.
void AddSimulateCommand(CLI::App& app);
void AddDemoCommand(CLI::App& app);

}  // namespace tool

#endif  // QEL_UART_TOOL_TOOL_H
