// Output of the long-running commands: lines on stdout, a live status line
// on stderr when it is a terminal, and stop requests from Ctrl-C or SIGTERM.
#ifndef QEL_UART_TOOL_CONSOLE_H
#define QEL_UART_TOOL_CONSOLE_H

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tool {

// Ctrl-C (SIGINT) and SIGTERM set a flag that the commands poll; a write to a
// closed stdout fails instead of ending the process, so the command can still
// stop its port.
void InstallStopHandlers();
bool StopRequested();
// Blocks the calling thread until Ctrl-C or SIGTERM comes (or came before),
// or until RequestStop; for a thread that ends a blocking wait of the
// library on a stop, such as a port watch. Needs InstallStopHandlers first.
void WaitForStopRequest();
// Asks for the stop as Ctrl-C does, from the command itself: StopRequested
// holds from now on and WaitForStopRequest returns.
void RequestStop();

bool StderrIsTerminal();
bool StdinIsTerminal();

// One read of standard input (or of `fd`) into `buffer`: the count read, 0
// at the end of the input, -1 when it cannot be read now (a background job
// reading its terminal: the read is refused, not stopped) or failed.
long ReadInput(int fd, char* buffer, unsigned long size);

// The local calendar time of `seconds`, by the platform's thread-safe call.
std::tm LocalTime(std::time_t seconds);
std::tm UtcTime(std::time_t seconds);

// Local wall-clock time, "12:00:01.234" for people, and with the date and
// the offset from UTC for machines: "2024-05-01T12:00:01.234+02:00".
std::string Timestamp();
std::string IsoTimestamp();

// Serialises the output of several threads. Each line is written whole and
// flushed; when stderr is a terminal, the status line is taken away before a
// line is printed and drawn again after it. When the user types on the same
// terminal (stdin is one too), no status line is drawn: it would erase what
// is being typed.
class Console {
public:
    Console();
    void Line(const std::string& text);
    // A message on stderr, "qel-uart: <text>", between the lines.
    void Error(const std::string& text);
    // Shows `text` as the live status (at most ten times a second).
    void Status(const std::string& text);
    void ClearStatus();
    // True once stdout could not be written (a closed pipe, a full disk).
    bool OutputFailed();
    // Every line from now on is also written, and flushed, to `file` (null:
    // none); a log that cannot be written counts as output that failed.
    void LogTo(std::FILE* file);

private:
    void DrawStatusLocked();
    void EraseStatusLocked();

    std::mutex mutex_;
    bool live_;
    bool outputFailed_ = false;
    std::FILE* log_ = nullptr;
    std::string status_;
    std::string drawn_;  // the status line on the terminal now
    bool statusShown_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace tool

#endif  // QEL_UART_TOOL_CONSOLE_H
