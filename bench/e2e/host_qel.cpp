// The end-to-end host on this library: starts COM port n (mapped to the
// device's pseudo-terminal through QEL_UART_COM<n>) with OpenPort and takes
// frames with ReadPortData, the way a host application does.
//
//   qel_bench_host --com N [--lines K] --out FILE [--poll-us US]
//       Receives until told to stop (protocol in host_common.h), on K lines
//       (default 1) at once, COM N to N+K-1, one object each, in this one
//       process. The host's thread calls ReadPortData on each object until
//       it returns 0, then waits US microseconds (default 1000); US 0 means
//       it never reads: the started ports alone are measured. With K above
//       1 the record of line i goes to FILE.i.
//   qel_bench_host --com N [--lines K] --out FILE --wait
//       The same, but each line has a thread of its own that waits with
//       QelUart_WaitForFrame and takes what is queued when it wakes, as a
//       host that reads nothing else does.
//   --batch (with --wait): the waiting thread takes what is queued with
//       QelUart_ReadFrames, up to 64 frames a call, instead of ReadPortData.
//   --baud B (with either): SetState(B, 8 data bits, no parity, 2 stop
//       bits) after OpenPort, for a device that sends at B bit/s (OpenPort
//       sets 115200).
//   --reader poll|wait (with either): QelUart_SetWakeOnInput after OpenPort,
//       the reader polling (the DLL's default) or waiting for input (the
//       Linux default, kept when this is not given).
//   --check none|vamo|lesk|either (with either): QelUart_SetFrameCheck after
//       OpenPort, the check a frame must pass before the reader delivers it
//       (QEL_CHECK_NONE, the default, when this is not given).
//   qel_bench_host --com N --cycles K
//       K times: OpenPort, a wait of 0 to 30 ms, ClosePort; prints the
//       durations of the ClosePort calls as JSON.
#include <qel_uart/qel_uart_ext.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "host_common.h"
#include "line_frames.h"

using namespace qel_bench;

namespace {

// The threads that OpenPort started: those that were not there before.
std::vector<long> NewThreads(const std::vector<long>& before) {
    std::vector<long> ids;
    for (long id : ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) ids.push_back(id);
    }
    return ids;
}

// The reader threads' usage, summed.
Usage ReadersUsage(const std::vector<long>& readers) {
    Usage sum;
    for (long id : readers) {
        const Usage u = ThreadUsage(id);
        sum.cpuNs += u.cpuNs;
        sum.voluntary += u.voluntary;
        sum.involuntary += u.involuntary;
        sum.wallNs = u.wallNs;
    }
    return sum;
}

// The QEL_CHECK_ value named by --check; -2 for a name that is none.
int CheckNamed(const std::string& name) {
    static const struct {
        const char* name;
        int check;
    } kChecks[] = {{"none", QEL_CHECK_NONE},
                   {"vamo", QEL_CHECK_VAMO},
                   {"lesk", QEL_CHECK_LESK},
                   {"either", QEL_CHECK_EITHER}};
    for (const auto& c : kChecks) {
        if (name == c.name) return c.check;
    }
    return -2;
}

int Cycles(unsigned char com, int cycles) {
    std::mt19937 random(12345);
    std::string json = "{\"close_ns\": [";
    CQel_Uart port;
    for (int i = 0; i < cycles; ++i) {
        port.OpenPort(com);
        if (!port.IsOpen()) {
            Say("{\"error\": \"the line did not open\"}");
            port.ClosePort();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        const int64_t start = NowNs();
        port.ClosePort();
        const int64_t took = NowNs() - start;
        json += (i ? ", " : "") + std::to_string(took);
    }
    Say(json + "]}");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int com = 0;
    int lines = 1;
    int cycles = 0;
    int64_t pollNs = 1000000;
    const char* out = nullptr;
    bool wait = false;
    bool batch = false;
    unsigned long baud = 0;
    std::string reader;
    int check = -1;  // not given: the object's default
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--wait") wait = true;
        if (std::string(argv[i]) == "--batch") batch = true;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--wait" || arg == "--batch") {
            --i;
            continue;
        }
        if (arg == "--com") com = atoi(argv[i + 1]);
        if (arg == "--out") out = argv[i + 1];
        if (arg == "--poll-us") pollNs = atoll(argv[i + 1]) * 1000;
        if (arg == "--cycles") cycles = atoi(argv[i + 1]);
        if (arg == "--lines") lines = atoi(argv[i + 1]);
        if (arg == "--baud") baud = strtoul(argv[i + 1], nullptr, 10);
        if (arg == "--reader") reader = argv[i + 1];
        if (arg == "--check") check = CheckNamed(argv[i + 1]);
    }
    if (check == -2) {
        fprintf(stderr, "qel_bench_host: --check is none, vamo, lesk or either\n");
        return 2;
    }
    if (!reader.empty() && reader != "poll" && reader != "wait") {
        fprintf(stderr, "qel_bench_host: --reader is poll or wait\n");
        return 2;
    }
    if (com < 1 || lines < 1 || com + lines - 1 > 255) {
        fprintf(stderr, "usage: qel_bench_host --com N ([--lines K] --out FILE [--poll-us US] | --cycles K)\n");
        return 2;
    }
    if (cycles > 0) return Cycles(static_cast<unsigned char>(com), cycles);

    std::vector<std::vector<Received>> frames(static_cast<size_t>(lines));
    for (auto& record : frames) record.reserve(1 << 18);
    unsigned char buffer[kLineFrameMax];

    std::vector<std::unique_ptr<CQel_Uart>> ports;
    const std::vector<long> before = ThreadIds();
    for (int i = 0; i < lines; ++i) {
        ports.push_back(std::make_unique<CQel_Uart>());
        ports.back()->OpenPort(static_cast<unsigned char>(com + i));
        if (!ports.back()->IsOpen()) {
            Say("{\"error\": \"the line did not open\"}");
            for (auto& port : ports) port->ClosePort();
            return 1;
        }
        if ((baud != 0 && !ports.back()->SetState(baud, 8, 0, 2)) ||
            (!reader.empty() && !QelUart_SetWakeOnInput(ports.back().get(), reader == "wait")) ||
            (check >= 0 && !QelUart_SetFrameCheck(ports.back().get(), check))) {
            Say("{\"error\": \"the line took no rate, reader or check setting\"}");
            for (auto& port : ports) port->ClosePort();
            return 1;
        }
    }
    const std::vector<long> readers = NewThreads(before);

    auto drain = [&] {
        for (size_t i = 0; i < ports.size(); ++i) {
            while (unsigned short n = ports[i]->ReadPortData(buffer, sizeof buffer)) {
                frames[i].push_back(
                    Received{LineFrameNumber(buffer), n, LineCrc32(buffer, n), NowNs()});
            }
        }
    };
    // With --wait: one thread per line, each waiting for its line's frames.
    std::vector<std::atomic<size_t>> taken(static_cast<size_t>(lines));
    std::atomic<bool> stopWaiting{false};
    std::vector<std::thread> waiters;
    if (wait) {
        for (size_t i = 0; i < ports.size(); ++i) {
            waiters.emplace_back([&, i] {
                static thread_local unsigned char mine[64 * kLineFrameMax];
                unsigned short lengths[64];
                while (!stopWaiting.load()) {
                    if (QelUart_WaitForFrame(ports[i].get(), 100) != QEL_WAIT_FRAME) continue;
                    if (batch) {
                        while (unsigned long n = QelUart_ReadFrames(ports[i].get(), mine,
                                                                    sizeof mine, lengths, 64)) {
                            const int64_t at = NowNs();
                            const unsigned char* f = mine;
                            for (unsigned long k = 0; k < n; ++k) {
                                frames[i].push_back(Received{LineFrameNumber(f), lengths[k],
                                                             LineCrc32(f, lengths[k]), at});
                                f += lengths[k];
                            }
                            taken[i].store(frames[i].size());
                        }
                        continue;
                    }
                    while (unsigned short n = ports[i]->ReadPortData(mine, sizeof mine)) {
                        frames[i].push_back(
                            Received{LineFrameNumber(mine), n, LineCrc32(mine, n), NowNs()});
                        taken[i].store(frames[i].size());
                    }
                }
            });
        }
        pollNs = 0;
    }
    auto total = [&] {
        size_t n = 0;
        for (size_t i = 0; i < frames.size(); ++i) n += wait ? taken[i].load() : frames[i].size();
        return n;
    };

    Commands commands;
    Usage processStart = ProcessUsage(), readerStart = ReadersUsage(readers);
    Say("ready");
    for (;;) {
        const std::string command = commands.Next(pollNs > 0 ? pollNs : -1);
        if (pollNs > 0) drain();
        if (command == "start") {
            processStart = ProcessUsage();
            readerStart = ReadersUsage(readers);
        } else if (command == "count") {
            Say("count " + std::to_string(total()));
        } else if (command == "stop") {
            break;
        }
    }
    if (pollNs > 0) drain();
    const Usage process = ProcessUsage() - processStart;
    stopWaiting = true;
    for (std::thread& waiter : waiters) waiter.join();
    const Usage thread = ReadersUsage(readers) - readerStart;
    const int64_t closeStart = NowNs();
    for (auto& port : ports) port->ClosePort();
    const int64_t closeNs = NowNs() - closeStart;

    if (out != nullptr) {
        for (size_t i = 0; i < frames.size(); ++i) {
            WriteRecord(lines == 1 ? out : (std::string(out) + "." + std::to_string(i)).c_str(),
                        frames[i]);
        }
    }
    Say("{\"frames\": " + std::to_string(total()) + ", " + UsageJson("", process) + ", " +
        UsageJson("reader_", thread) + ", \"close_ns\": " + std::to_string(closeNs) + "}");
    return 0;
}
