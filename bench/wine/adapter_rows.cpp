// Rows of bench/run.py --only adapters for the Windows build, run under Wine:
// the device end of a Wine session (COM n+100, tests/wine/session.sh) plays a
// stream of tools/devkit/line_models.h as an adapter hands it on, and a host
// on COM n receives it through the library, once with the reader polling and
// once waiting for input (QelUart_SetWakeOnInput). One line per row and
// reader: the frames sent whole, delivered, lost and invented, what a framer
// by the lengths alone gets on the same schedule, and the delay from the
// write that held a frame's last byte to the frame leaving ReadPortData.
// Wine runs the serial calls over its own server: the figures tell how the
// two readers compare, not what Windows does (docs/benchmarks.md).
//   adapter_rows.exe [COM] [SECONDS]
#include <qel_uart/qel_uart_ext.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/wine/figures.h"
#include "line_models.h"
#include "pty_device.h"

namespace {

using devkit::LineModel;
using std::chrono::milliseconds;

// The rows of bench/run.py of the same names, with its stream: seed 1,
// frames of 12 to 300 bytes back to back, 11 bits a character.
std::vector<LineModel> Rows() {
    return {
        LineModel::Ftdi(9600),
        LineModel::FullPacket(9600, 32),
        LineModel::FullPacket(38400, 64).Jittered(milliseconds(3)),
    };
}

devkit::StreamOptions StreamFilling(const LineModel& line, double seconds) {
    devkit::StreamOptions options;
    options.seed = 1;
    options.minLength = 12;
    options.maxLength = 300;
    const double frameNs = static_cast<double>(options.minLength + options.maxLength) / 2 *
                           static_cast<double>(line.CharTime().count());
    options.frames = std::max<size_t>(1, static_cast<size_t>(seconds * 1e9 / frameNs));
    return options;
}

struct Received {
    std::vector<Bytes> frames;
    std::vector<Clock::time_point> at;  // when each left ReadPortData
};

// Plays one row through one reader; the host thread takes frames as a host
// that waits does. Returns what it received; `writtenAt` gets the start of
// each chunk's write.
Received PlayRow(int com, const LineModel& line, const devkit::Schedule& schedule, bool waiting,
                 std::vector<Clock::time_point>& writtenAt) {
    PtyDevice device(com);
    CQel_Uart port;
    QelUart_SetWakeOnInput(&port, waiting ? 1 : 0);
    if (port.OpenPort(static_cast<unsigned char>(com)) != 1 ||
        port.SetState(line.baud, 8, 0, 2) != 1) {
        throw std::runtime_error("COM" + std::to_string(com) + " did not open at " +
                                 std::to_string(line.baud));
    }
    Received got;
    std::atomic<bool> done{false};
    std::thread host([&] {
        unsigned char buffer[1024];
        while (!done.load()) {
            if (QelUart_WaitForFrame(&port, 20) != QEL_WAIT_FRAME) continue;
            while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                got.at.push_back(Clock::now());
                got.frames.emplace_back(buffer, buffer + n);
            }
        }
    });
    // A quiet line first, as a device that starts sending after the host
    // opened the line.
    std::this_thread::sleep_for(milliseconds(200));
    writtenAt.clear();
    writtenAt.reserve(schedule.size());
    // A failed write ends the row, but only after the host thread.
    std::exception_ptr failure;
    try {
        const Clock::time_point start = Clock::now();
        for (const devkit::Chunk& chunk : schedule) {
            std::this_thread::sleep_until(start + chunk.at);
            writtenAt.push_back(Clock::now());
            device.Send(chunk.bytes);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Long enough for the last frame to be confirmed by the quiet line.
    std::this_thread::sleep_for(milliseconds(500));
    done = true;
    host.join();
    port.ClosePort();
    if (failure) std::rethrow_exception(failure);
    return got;
}

// The delay of each whole frame's first delivery, from the start of the
// write that held its last byte.
std::vector<double> Delays(const devkit::DeviceStream& stream, const devkit::Schedule& schedule,
                           const std::vector<Clock::time_point>& writtenAt,
                           const Received& got) {
    std::map<uint32_t, size_t> bySeq;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        if (stream.frames[i].Whole()) bySeq[stream.frames[i].seq] = i;
    }
    std::vector<double> delays;
    for (size_t k = 0; k < got.frames.size(); ++k) {
        const Bytes& frame = got.frames[k];
        if (frame.size() < kLineFrameMin) continue;
        const auto it = bySeq.find(LineFrameNumber(frame.data()));
        if (it == bySeq.end() || stream.FrameBytes(it->second) != frame) continue;
        const devkit::SentFrame& sent = stream.frames[it->second];
        const size_t chunk = devkit::ChunkHolding(schedule, sent.offset + sent.length - 1);
        delays.push_back(Ms(got.at[k] - writtenAt.at(chunk)));
        bySeq.erase(it);
    }
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    const int com = argc > 1 ? atoi(argv[1]) : 1;
    const double seconds = argc > 2 ? atof(argv[2]) : 20;
    try {
        for (const LineModel& line : Rows()) {
            const devkit::DeviceStream stream = devkit::BuildStream(StreamFilling(line, seconds));
            const devkit::Schedule schedule = devkit::ScheduleFor(line, stream);
            const devkit::StreamCheck lengthOnly =
                devkit::Check(stream, devkit::LengthOnlyFrames(schedule));
            for (bool waiting : {false, true}) {
                std::vector<Clock::time_point> writtenAt;
                const Received got = PlayRow(com, line, schedule, waiting, writtenAt);
                const devkit::StreamCheck check = devkit::Check(stream, got.frames);
                const std::vector<double> delays = Delays(stream, schedule, writtenAt, got);
                printf("%s, reader %s: sent whole %zu, delivered %zu, lost %zu, invented %zu, "
                       "duplicated %zu; length only: delivered %zu, lost %zu, invented %zu; "
                       "delay median %.2f ms, 99th percentile %.2f ms\n",
                       line.Name().c_str(), waiting ? "waits for input" : "polls",
                       check.sentWhole, check.delivered, check.lost, check.invented,
                       check.duplicates, lengthOnly.delivered, lengthOnly.lost,
                       lengthOnly.invented, Percentile(delays, 50), Percentile(delays, 99));
                fflush(stdout);
            }
        }
    } catch (const std::exception& error) {
        printf("error: %s\n", error.what());
        return 1;
    }
    return 0;
}
