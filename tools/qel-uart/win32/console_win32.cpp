// Stop requests and terminal detection on Windows.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>

#include "console.h"

namespace tool {

namespace {

std::atomic<bool> g_stopRequested{false};
// Set (manual reset) at the stop, for the threads that wait for it; made
// before the handler is installed.
HANDLE g_stopEvent = nullptr;

void MarkStop() {
    g_stopRequested.store(true);
    if (g_stopEvent != nullptr) SetEvent(g_stopEvent);
}

// Runs on a thread the system starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        MarkStop();
        return TRUE;  // handled: the command stops its port itself
    }
    return FALSE;
}

}  // namespace

void InstallStopHandlers() {
    if (g_stopEvent == nullptr) g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return g_stopRequested.load(); }

void WaitForStopRequest() {
    if (g_stopEvent != nullptr && WaitForSingleObject(g_stopEvent, INFINITE) == WAIT_OBJECT_0) {
        return;
    }
    // No event (none could be made): the flag, on a modest period.
    while (!StopRequested()) Sleep(100);
}

void RequestStop() { MarkStop(); }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// A console, not any character device: _isatty holds for NUL too, whose
// reads end at once, and that end would read as Ctrl-Z typed on a console.
bool StdinIsTerminal() {
    DWORD mode = 0;
    return _isatty(_fileno(stdin)) != 0 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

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
