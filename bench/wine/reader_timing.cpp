// The reader's timing in the Windows build, run under Wine: a host on COM n
// (joined to COM n+100 by tests/wine/session.sh) with the reader polling and
// with it waiting for input (QelUart_SetWakeOnInput). For each: the process's
// share of a core while the started port's line is quiet, how soon a host
// waiting with QelUart_WaitForFrame sees a frame written on the device end
// (median and 99th percentile over frames written at random moments), and
// how long ClosePort takes on a quiet line. Prints one line per figure.
// Wine runs the serial calls over its own server: the figures tell how the
// two readers compare, not what Windows does (docs/benchmarks.md).
#include <qel_uart/qel_uart_ext.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/wine/figures.h"
#include "platform/kernel.h"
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

double ProcessCpuSeconds() {
    Filetime created, exited, kernel, user;
    HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(-1));  // the calling process
    if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const Filetime& t) {
        return (static_cast<unsigned long long>(t.high) << 32) | t.low;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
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
    std::mt19937 random(17);
    for (int wake : {0, 1}) {
        const char* mode = wake ? "waits for input" : "polls";
        CQel_Uart port;
        QelUart_SetWakeOnInput(&port, wake);
        port.OpenPort(static_cast<unsigned char>(com));
        if (!port.IsOpen()) {
            printf("error: COM%d did not open\n", com);
            return 1;
        }

        Sleep(300);
        const double cpu0 = ProcessCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        Sleep(5000);
        const double idle = (ProcessCpuSeconds() - cpu0) / (Ms(Clock::now() - t0) / 1000);
        printf("%s: no traffic, share of a core, process: %.3f%%\n", mode, 100 * idle);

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
            if (cycle > 0) port.OpenPort(static_cast<unsigned char>(com));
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
