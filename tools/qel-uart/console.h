// Output of the long-running commands: lines on stdout, a live status line
// on stderr when it is a terminal, and stop requests from Ctrl-C or SIGTERM.
#ifndef QEL_UART_TOOL_CONSOLE_H
#define QEL_UART_TOOL_CONSOLE_H

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace tool {

// Ctrl-C (SIGINT) and SIGTERM set a flag that the commands poll; a write to a
// closed stdout fails instead of ending the process, so the command can still
// stop its port.
void InstallStopHandlers();
bool StopRequested();

bool StderrIsTerminal();

// The local calendar time of `seconds`, by the platform's thread-safe call.
std::tm LocalTime(std::time_t seconds);

// Local wall-clock time, "12:00:01.234".
std::string Timestamp();

// Serialises the output of several threads. Each line is written whole and
// flushed; when stderr is a terminal, the status line is taken away before a
// line is printed and drawn again after it.
class Console {
public:
    Console();
    void Line(const std::string& text);
    // Shows `text` as the live status (at most ten times a second).
    void Status(const std::string& text);
    void ClearStatus();
    // True once stdout could not be written (a closed pipe, a full disk).
    bool OutputFailed();

private:
    void DrawStatusLocked();
    void EraseStatusLocked();

    std::mutex mutex_;
    bool live_;
    bool outputFailed_ = false;
    std::string status_;
    std::string drawn_;  // the status line on the terminal now
    bool statusShown_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace tool

#endif  // QEL_UART_TOOL_CONSOLE_H
