// The reader's timing in the Windows build, run under Wine: a host on COM n
// (joined to COM n+100 by tests/wine/session.sh) with the reader polling,
// with it waiting for input from the open on (QelUart_SetWakeOnInput before
// OpenPort: an overlapped line), and with it waiting for input switched on
// after the open (a synchronous line, reads of 10 ms at most). For each: the
// process's share of a core and its wake-ups a second (the context switches
// of all its threads, Wine's own among them) while the started port's line
// is quiet, how long WritePortData takes on that quiet line, how soon a host
// waiting with QelUart_WaitForFrame sees a frame written on the device end
// (median and 99th percentile over frames written at random moments), and
// how long ClosePort takes on a quiet line. Prints one line per figure.
// Wine runs the serial calls over its own server: the figures tell how the
// readers compare, not what Windows does (docs/benchmarks.md).
#include <qel_uart/qel_uart_ext.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/wine/figures.h"
#include "platform/kernel.h"
#include "platform/win32/comm.h"
#include "line_frames.h"

namespace {

// From the public documentation of kernel32 (not in platform/kernel.h: the
// library does not use it).
struct Filetime {
    DWORD low;
    DWORD high;
};
extern "C" __declspec(dllimport) BOOL QEL_WINAPI GetProcessTimes(HANDLE process, Filetime* created,
                                                                  Filetime* exited,
                                                                  Filetime* kernel,
                                                                  Filetime* user);

// Also from the public documentation of kernel32: the directory listing
// that finds the process and its threads in /proc, which Wine shows as
// Z:\proc.
struct FindData {
    DWORD attributes;
    Filetime created, accessed, written;
    DWORD sizeHigh, sizeLow, reserved0, reserved1;
    char name[260];
    char shortName[14];
};
extern "C" __declspec(dllimport) HANDLE QEL_WINAPI FindFirstFileA(const char* pattern,
                                                                  FindData* found);
extern "C" __declspec(dllimport) BOOL QEL_WINAPI FindNextFileA(HANDLE search, FindData* found);
extern "C" __declspec(dllimport) BOOL QEL_WINAPI FindClose(HANDLE search);

// The whole of a file that Wine shows under Z: (empty where it cannot be read).
std::string Contents(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return text;
}

// The context switches of every thread of the Linux process whose /proc
// folder is `folder` (Z:\\proc\\<pid>\\), so far: each is a wake-up of one
// of them.
unsigned long long SwitchesOf(const std::string& folder) {
    FindData found;
    HANDLE search = FindFirstFileA((folder + "task\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    unsigned long long total = 0;
    do {
        if (found.name[0] < '0' || found.name[0] > '9') continue;
        const std::string text = Contents(folder + "task\\" + found.name + "\\status");
        for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            const size_t at = text.find(key);
            if (at != std::string::npos) total += strtoull(text.c_str() + at + strlen(key), nullptr, 10);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return total;
}

// The /proc folder of the Linux process whose name (Wine names a process
// after its program, cut to 15 characters) begins with `name`; empty where
// there is none or /proc cannot be read. Under Wine /proc/self is not this
// program's process (Wine's server resolves the path), so the process is
// found by its name.
std::string FolderOf(const char* name) {
    FindData found;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return "";
    const std::string line = std::string("Name:\t") + name;
    std::string folder;
    do {
        if (found.name[0] < '0' || found.name[0] > '9') continue;
        const std::string candidate = std::string("Z:\\proc\\") + found.name + "\\";
        if (Contents(candidate + "status").compare(0, line.size(), line) == 0) folder = candidate;
    } while (folder.empty() && FindNextFileA(search, &found));
    FindClose(search);
    return folder;
}

double ProcessCpuSeconds() {
    Filetime created, exited, kernel, user;
    HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(-1));  // the calling process
    if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const Filetime& t) {
        return (static_cast<unsigned long long>(t.high) << 32) | t.low;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
}

// Drops what the host sent to the device end.
void DrainDevice(HANDLE device) {
    unsigned char sink[4096];
    DWORD got = 0;
    Sleep(1);
    while (ReadFile(device, sink, sizeof sink, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int com = argc > 1 ? atoi(argv[1]) : 1;
    const int frames = argc > 2 ? atoi(argv[2]) : 200;
    const std::string devicePath = "\\\\.\\COM" + std::to_string(com + 100);
    HANDLE device = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        printf("error: no device end %s\n", devicePath.c_str());
        return 1;
    }
    // The device end's reads return at once with what has arrived.
    COMMTIMEOUTS immediate = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(device, &immediate);
    const std::string program = FolderOf("qel_reader_tim");
    if (program.empty()) printf("note: /proc shows no process of this program: wake-ups read as 0\n");
    std::mt19937 random(17);
    struct Reader {
        const char* mode;
        int wakeAtOpen;
        int wakeAfterOpen;
    };
    const Reader readers[] = {{"polls", 0, 0},
                              {"waits for input (overlapped line)", 1, 1},
                              {"waits for input, set after the open (synchronous line)", 0, 1}};
    for (const Reader& reader : readers) {
        const char* mode = reader.mode;
        CQel_Uart port;
        QelUart_SetWakeOnInput(&port, reader.wakeAtOpen);
        port.OpenPort(static_cast<unsigned char>(com));
        if (!port.IsOpen()) {
            printf("error: COM%d did not open\n", com);
            return 1;
        }
        QelUart_SetWakeOnInput(&port, reader.wakeAfterOpen);

        Sleep(300);
        const double cpu0 = ProcessCpuSeconds();
        const unsigned long long switches0 = SwitchesOf(program);
        const Clock::time_point t0 = Clock::now();
        Sleep(5000);
        const double seconds = Ms(Clock::now() - t0) / 1000;
        // The process's times step coarsely: a share below one step reads as 0.
        const double used = ProcessCpuSeconds() - cpu0;
        const double idle = (used > 0 ? used : 0) / seconds;
        const double wakeUps = static_cast<double>(SwitchesOf(program) - switches0) / seconds;
        printf("%s: no traffic, share of a core, process: %.3f%%\n", mode, 100 * idle);
        printf("%s: no traffic, wake-ups a second, process: %.0f\n", mode, wakeUps);

        std::vector<double> sends;
        for (int i = 0; i < frames; ++i) {
            Sleep(random() % 23);
            Bytes frame = LineFrame(12 + random() % 200, static_cast<uint32_t>(i));
            const Clock::time_point start = Clock::now();
            port.WritePortData(frame.data(), static_cast<unsigned long>(frame.size()));
            sends.push_back(Ms(Clock::now() - start));
            DrainDevice(device);
        }
        printf("%s: WritePortData on a quiet line, median %.2f ms, 99th percentile %.2f ms, "
               "max %.2f ms\n",
               mode, Percentile(sends, 50), Percentile(sends, 99), Percentile(sends, 100));

        std::vector<double> delays;
        unsigned char buffer[1024];
        for (int i = 0; i < frames; ++i) {
            Sleep(random() % 23);
            const Bytes frame = LineFrame(12 + random() % 200, static_cast<uint32_t>(i));
            DWORD written = 0;
            const Clock::time_point sent = Clock::now();
            WriteFile(device, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
            if (QelUart_WaitForFrame(&port, 2000) != QEL_WAIT_FRAME) {
                printf("%s: frame %d did not come\n", mode, i);
                continue;
            }
            delays.push_back(Ms(Clock::now() - sent));
            const unsigned short n = port.ReadPortData(buffer, sizeof buffer);
            if (Bytes(buffer, buffer + n) != frame) printf("%s: frame %d differs\n", mode, i);
        }
        printf("%s: delay to a waiting host, median %.2f ms, 99th percentile %.2f ms, %zu frames\n",
               mode, Percentile(delays, 50), Percentile(delays, 99), delays.size());

        std::vector<double> closes;
        for (int cycle = 0; cycle < 10; ++cycle) {
            if (cycle > 0) {
                QelUart_SetWakeOnInput(&port, reader.wakeAtOpen);
                port.OpenPort(static_cast<unsigned char>(com));
                QelUart_SetWakeOnInput(&port, reader.wakeAfterOpen);
            }
            Sleep(20 + random() % 20);
            const Clock::time_point start = Clock::now();
            port.ClosePort();
            closes.push_back(Ms(Clock::now() - start));
        }
        printf("%s: ClosePort on a quiet line, median %.2f ms, max %.2f ms\n", mode,
               Percentile(closes, 50), Percentile(closes, 100));
    }
    CloseHandle(device);
    return 0;
}
