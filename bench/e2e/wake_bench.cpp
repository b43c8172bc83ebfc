// How soon a host that waits with QelUart_WaitForFrame sees a frame: from
// the device's write on the master side of a pseudo-terminal to the host's
// wait returning, on the steady clock. Beside it the same with a host that
// reads out in a loop with a 1 ms sleep, as hosts did without the wait. The
// reader waits for input (the Linux default), so the wait's figure is the
// reader's and the wake-up's, and the read-out's mostly its own sleep; with
// a polling reader both would be mostly where in its 10 ms pause the frame
// lands. The writes are spread over 10 ms. Counters:
// median and 99th percentile of the delay, and the host's voluntary context
// switches per frame (its wake-ups).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <qel_uart/qel_uart_ext.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "line_frames.h"
#include "pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

long WakeUps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

void RunWake(benchmark::State& state, bool waits) {
    PtyPair line;
    CQel_Uart port;
    if (QelUart_OpenPortPath(&port, line.SlavePath().c_str()) != 1) {
        state.SkipWithError("the pseudo-terminal does not open");
        return;
    }
    std::vector<double> delays;
    long wakeUps = 0;
    unsigned char buffer[1024];
    uint32_t seq = 0;
    for (auto _ : state) {
        const Bytes frame = LineFrame(64, ++seq);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + (seq * 1700) % 10000));
        const long before = WakeUps();
        const auto sent = Clock::now();
        line.Send(frame);
        unsigned short got = 0;
        if (waits) {
            if (QelUart_WaitForFrame(&port, 5000) == QEL_WAIT_FRAME) {
                got = port.ReadPortData(buffer, sizeof buffer);
            }
        } else {
            const auto deadline = sent + std::chrono::seconds(5);
            while ((got = port.ReadPortData(buffer, sizeof buffer)) == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const auto seen = Clock::now();
        wakeUps += WakeUps() - before;
        if (got != frame.size()) {
            state.SkipWithError("the frame did not come");
            break;
        }
        const double delay = std::chrono::duration<double>(seen - sent).count();
        delays.push_back(delay);
        state.SetIterationTime(delay);
    }
    port.ClosePort();
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    state.counters["median_ms"] = delays[delays.size() / 2] * 1000.0;
    state.counters["p99_ms"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)] * 1000.0;
    state.counters["wakeups_per_frame"] =
        static_cast<double>(wakeUps) / static_cast<double>(delays.size());
}

void BM_WaitForFrame(benchmark::State& state) { RunWake(state, true); }
void BM_ReadOutEvery1ms(benchmark::State& state) { RunWake(state, false); }

BENCHMARK(BM_WaitForFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ReadOutEvery1ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
