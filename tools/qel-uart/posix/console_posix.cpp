// Stop requests and terminal detection on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"

namespace tool {

namespace {

volatile sig_atomic_t g_stopSignal = 0;
// A pipe that becomes readable at the stop and is never read, so every
// thread that waits for the stop sees it, however late it looks. Made
// before the handlers are installed; -1 until then.
int g_stopPipe[2] = {-1, -1};

// Only calls that may be made in a signal handler: the flag, then a byte
// into the pipe (non-blocking: a full pipe is readable already).
void MarkStop() {
    g_stopSignal = 1;
    if (g_stopPipe[1] >= 0) {
        const int saved = errno;
        const ssize_t put = write(g_stopPipe[1], "", 1);
        static_cast<void>(put);
        errno = saved;
    }
}

void OnStopSignal(int) { MarkStop(); }

}  // namespace

void InstallStopHandlers() {
    if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a poll or sleep in progress returns early on the signal.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A job in the background that reads its terminal gets EIO instead of
    // being stopped (ReadInput).
    signal(SIGTTIN, SIG_IGN);
}

bool StopRequested() { return g_stopSignal != 0; }

void WaitForStopRequest() {
    if (g_stopPipe[0] >= 0) {
        // Any signal ends a poll early (EINTR); only the stop fills the pipe.
        pollfd readable{g_stopPipe[0], POLLIN, 0};
        for (;;) {
            const int ready = poll(&readable, 1, -1);
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) break;
        }
    }
    // No pipe (none could be made, or it cannot be waited on): the flag, on
    // a modest period.
    while (!StopRequested()) usleep(100 * 1000);
}

void RequestStop() { MarkStop(); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

long ReadInput(int fd, char* buffer, unsigned long size) {
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

std::tm LocalTime(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::tm UtcTime(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

}  // namespace tool
