// The end-to-end host on this library: starts COM port n (mapped to the
// device's pseudo-terminal through QEL_UART_COM<n>) with OpenPort and takes
// frames with ReadPortData, the way a host application does.
//
//   qel_bench_host --com N --out FILE [--poll-us US]
//       Receives until told to stop (protocol in host_common.h). The host's
//       thread calls ReadPortData until it returns 0, then waits US
//       microseconds (default 1000); US 0 means it never reads: the started
//       port alone is measured.
//   qel_bench_host --com N --cycles K
//       K times: OpenPort, a wait of 0 to 30 ms, ClosePort; prints the
//       durations of the ClosePort calls as JSON.
#include <qel_uart/qel_uart.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "bench_frames.h"
#include "host_common.h"

using namespace qel_bench;

namespace {

// The thread that OpenPort started: the one that was not there before.
long NewThread(const std::vector<long>& before) {
    for (long id : ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    }
    return 0;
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
    int cycles = 0;
    int64_t pollNs = 1000000;
    const char* out = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--com") com = atoi(argv[i + 1]);
        if (arg == "--out") out = argv[i + 1];
        if (arg == "--poll-us") pollNs = atoll(argv[i + 1]) * 1000;
        if (arg == "--cycles") cycles = atoi(argv[i + 1]);
    }
    if (com < 1 || com > 255) {
        fprintf(stderr, "usage: qel_bench_host --com N (--out FILE [--poll-us US] | --cycles K)\n");
        return 2;
    }
    if (cycles > 0) return Cycles(static_cast<unsigned char>(com), cycles);

    const FillerTable filler;
    std::vector<Received> frames;
    frames.reserve(1 << 20);
    unsigned char buffer[kMaxFrame];

    CQel_Uart port;
    const std::vector<long> before = ThreadIds();
    port.OpenPort(static_cast<unsigned char>(com));
    if (!port.IsOpen()) {
        Say("{\"error\": \"the line did not open\"}");
        port.ClosePort();
        return 1;
    }
    const long reader = NewThread(before);

    auto drain = [&] {
        while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
            const int64_t at = NowNs();
            frames.push_back(Received{GetSeq(buffer), n,
                                      static_cast<uint8_t>(FrameIntact(filler, buffer, n)), at});
        }
    };

    Commands commands;
    Usage processStart = ProcessUsage(), readerStart = ThreadUsage(reader);
    Say("ready");
    for (;;) {
        const std::string command = commands.Next(pollNs > 0 ? pollNs : -1);
        if (pollNs > 0) drain();
        if (command == "start") {
            processStart = ProcessUsage();
            readerStart = ThreadUsage(reader);
        } else if (command == "count") {
            Say("count " + std::to_string(frames.size()));
        } else if (command == "stop") {
            break;
        }
    }
    if (pollNs > 0) drain();
    const Usage process = ProcessUsage() - processStart;
    const Usage thread = ThreadUsage(reader) - readerStart;
    const int64_t closeStart = NowNs();
    port.ClosePort();
    const int64_t closeNs = NowNs() - closeStart;

    if (out != nullptr) WriteRecord(out, frames);
    Say("{\"frames\": " + std::to_string(frames.size()) + ", " + UsageJson("", process) + ", " +
        UsageJson("reader_", thread) + ", \"close_ns\": " + std::to_string(closeNs) + "}");
    return 0;
}
