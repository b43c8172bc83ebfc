// Stop requests and terminal detection on Windows.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>

#include "console.h"

namespace tool {

namespace {

std::atomic<bool> g_stopRequested{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_stopRequested.store(true);
        return TRUE;  // handled: the command stops its port itself
    }
    return FALSE;
}

}  // namespace

void InstallStopHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return g_stopRequested.load(); }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

long ReadInput(int fd, char* buffer, unsigned long size) {
    const int got = _read(fd, buffer, static_cast<unsigned>(size));
    return got < 0 ? -1 : got;
}

std::tm LocalTime(std::time_t seconds) {
    std::tm local{};
    localtime_s(&local, &seconds);
    return local;
}

std::tm UtcTime(std::time_t seconds) {
    std::tm utc{};
    gmtime_s(&utc, &seconds);
    return utc;
}

}  // namespace tool
