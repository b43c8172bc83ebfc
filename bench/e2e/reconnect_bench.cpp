// A line that comes back: a device on a pseudo-terminal behind a link at a
// fixed path (as /dev/serial/by-id names a USB adapter) is unplugged (its
// master closed, the link removed) and plugged in again (a new pty, the
// link renamed into place, as udev makes it), with the object's reconnect
// on. Counters: from the link's return to the first frame the host's
// QelUart_WaitForFrame delivers (the device sends two frames at once on its
// return), median and 99th percentile; and the process's wake-ups per second
// while the device is away (voluntary context switches beside the measuring
// thread's own), which is the reader's cost of waiting for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <qel_uart/qel_uart_ext.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_frames.h"
#include "pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

long Switches(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_nvcsw;
}

void BM_Reconnect(benchmark::State& state) {
    const bool waiting = state.range(0) != 0;
    char dir[] = "/tmp/qel-bench-replug-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no folder for the link");
        return;
    }
    const std::string link = std::string(dir) + "/device";
    const std::string made = std::string(dir) + "/.device";
    auto pty = std::make_unique<PtyPair>();
    symlink(pty->SlavePath().c_str(), link.c_str());
    CQel_Uart port;
    QelUart_SetWakeOnInput(&port, waiting ? 1 : 0);
    QelUart_SetReconnect(&port, 1);
    if (QelUart_OpenPortPath(&port, link.c_str()) != 1) {
        state.SkipWithError("the line does not open");
        return;
    }
    std::vector<double> delays;
    double awaySeconds = 0;
    long awaySwitches = 0;
    unsigned char buffer[1024];
    uint32_t seq = 0;
    for (auto _ : state) {
        // Away for 1.5 s.
        unlink(link.c_str());
        pty->Close();
        while (QelUart_LineHungUp(&port) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (port.ReadPortData(buffer, sizeof buffer) != 0) {
        }
        const long before = Switches(RUSAGE_SELF) - Switches(RUSAGE_THREAD);
        const auto awayFrom = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        awaySwitches += Switches(RUSAGE_SELF) - Switches(RUSAGE_THREAD) - before;
        awaySeconds += std::chrono::duration<double>(Clock::now() - awayFrom).count();
        // Back: the link, then the device's frames as soon as it can.
        pty = std::make_unique<PtyPair>();
        unlink(made.c_str());
        symlink(pty->SlavePath().c_str(), made.c_str());
        const auto back = Clock::now();
        rename(made.c_str(), link.c_str());
        const Bytes two = Cat({LineFrame(40, ++seq), LineFrame(40, ++seq)});
        pty->Send(two);
        unsigned short got = 0;
        if (QelUart_WaitForFrame(&port, 5000) == QEL_WAIT_FRAME) {
            got = port.ReadPortData(buffer, sizeof buffer);
        }
        const double delay = std::chrono::duration<double>(Clock::now() - back).count();
        if (got != 40) {
            state.SkipWithError("no frame after the device came back");
            break;
        }
        delays.push_back(delay);
        state.SetIterationTime(delay);
    }
    port.ClosePort();
    unlink(link.c_str());
    rmdir(dir);
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    state.counters["median_ms"] = delays[delays.size() / 2] * 1000.0;
    state.counters["p99_ms"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)] * 1000.0;
    state.counters["away_wakeups_per_s"] = static_cast<double>(awaySwitches) / awaySeconds;
}

BENCHMARK(BM_Reconnect)->Arg(1)->Arg(0)->ArgName("waiting")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
