// Frames through the adapters hosts use, end to end: a device plays a stream
// of frames with random bodies (0x7E and 0xFF as often as any byte) on a
// pseudo-terminal, handed on as a USB adapter hands it on (packets at its
// latency tick), byte by byte at a slow rate, in a CDC-ACM adapter's 1 ms
// frames or a write per frame, with cuts and pauses where a case asks; the
// host reads every frame through the library at the stream's rate. Every
// whole frame must arrive and none that the device never sent; a cut costs
// at most itself and the frame behind it, a pause longer than the hold at
// most the frame it interrupts. Each case runs with both ways of reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "line_models.h"
#include "pty_device.h"
#include "receiver_probe.h"

namespace {

using devkit::LineModel;
using std::chrono::milliseconds;

const int kPort = 7;

enum class Expect {
    Whole,   // every frame whole: nothing lost, nothing invented
    Cuts,    // a cut costs at most itself and the frame behind it
    Pauses,  // a pause longer than the hold costs at most the frame it interrupts
};

struct AdapterCase {
    std::string name;
    LineModel line;
    devkit::StreamOptions stream;
    Expect expect;
};

devkit::StreamOptions Frames(size_t count, size_t minLength, size_t maxLength, uint32_t seed) {
    devkit::StreamOptions options;
    options.frames = count;
    options.minLength = minLength;
    options.maxLength = maxLength;
    options.seed = seed;
    options.seqStep = 1;
    return options;
}

devkit::StreamOptions WithCuts(devkit::StreamOptions options, size_t every) {
    options.cutEvery = every;
    return options;
}

[[maybe_unused]] devkit::StreamOptions WithPauses(devkit::StreamOptions options, size_t every, milliseconds pause) {
    options.pauseEvery = every;
    options.pause = pause;
    return options;
}

[[maybe_unused]] devkit::StreamOptions WithGaps(devkit::StreamOptions options, milliseconds gap) {
    options.gap = gap;
    return options;
}

// Each case plays for about two seconds or less. Under Wine, whose serial
// calls poll, the FTDI-like 9600 line alone.
std::vector<AdapterCase> Cases() {
#if defined(_WIN32)
    return {
        {"Ftdi9600", LineModel::Ftdi(9600), Frames(40, 12, 100, 1), Expect::Whole},
        {"Ftdi9600Cuts", LineModel::Ftdi(9600), WithCuts(Frames(60, 12, 80, 13), 10), Expect::Cuts},
    };
#else
    return {
        {"Ftdi9600", LineModel::Ftdi(9600), Frames(40, 12, 100, 1), Expect::Whole},
        {"Ftdi19200", LineModel::Ftdi(19200), Frames(60, 12, 120, 2), Expect::Whole},
        {"Ftdi115200", LineModel::Ftdi(115200), Frames(300, 12, 300, 3), Expect::Whole},
        {"Ftdi9600Tick1ms", LineModel::Ftdi(9600, milliseconds(1)), Frames(40, 12, 100, 4),
         Expect::Whole},
        {"Ftdi9600LongFrames", LineModel::Ftdi(9600), Frames(6, 300, 1024, 5), Expect::Whole},
        {"Bytes600", LineModel::BytePaced(600), Frames(4, 12, 24, 6), Expect::Whole},
        {"Bytes2400", LineModel::BytePaced(2400), Frames(10, 12, 40, 7), Expect::Whole},
        {"Bytes9600", LineModel::BytePaced(9600), Frames(30, 12, 100, 8), Expect::Whole},
        {"Cdc115200", LineModel::CdcAcm(115200), Frames(300, 12, 300, 9), Expect::Whole},
        {"Cdc576000", LineModel::CdcAcm(576000), Frames(800, 12, 400, 10), Expect::Whole},
        // A device that answers requests: a frame now and then, in one write.
        {"Whole115200WithGaps", LineModel::Whole(115200), WithGaps(Frames(40, 12, 300, 11), milliseconds(30)),
         Expect::Whole},
        // Pauses inside frames that the line explains (shorter than the
        // hold) cost nothing.
        {"Ftdi9600ShortPauses", LineModel::Ftdi(9600),
         WithPauses(Frames(40, 30, 100, 12), 3, milliseconds(5)), Expect::Whole},
        {"Ftdi9600Cuts", LineModel::Ftdi(9600), WithCuts(Frames(60, 12, 80, 13), 10), Expect::Cuts},
        {"Bytes9600Cuts", LineModel::BytePaced(9600), WithCuts(Frames(40, 12, 80, 14), 8), Expect::Cuts},
        {"Ftdi115200Cuts", LineModel::Ftdi(115200), WithCuts(Frames(400, 12, 200, 15), 20),
         Expect::Cuts},
        {"Ftdi9600LongPauses", LineModel::Ftdi(9600),
         WithPauses(Frames(30, 30, 100, 16), 5, milliseconds(60)), Expect::Pauses},
        {"Bytes9600LongPauses", LineModel::BytePaced(9600),
         WithPauses(Frames(30, 30, 100, 17), 5, milliseconds(60)), Expect::Pauses},
    };
#endif
}

struct Param {
    AdapterCase c;
    bool waiting;
};

std::vector<Param> Params() {
    std::vector<Param> out;
    for (const AdapterCase& c : Cases()) {
        out.push_back({c, false});
        out.push_back({c, true});
    }
    return out;
}

// Named in the test's name; gtest need not print the bytes.
void PrintTo(const Param& p, std::ostream* out) { *out << p.c.name; }

class AdapterLineTest : public ::testing::TestWithParam<Param> {};

// Writes each chunk of the schedule at its time on the steady clock (a
// write that falls behind goes out at once; the rest keep their times).
void Play(PtyDevice& device, const devkit::Schedule& schedule) {
    const auto start = std::chrono::steady_clock::now();
    for (const devkit::Chunk& chunk : schedule) {
        std::this_thread::sleep_until(start + chunk.at);
        device.Send(chunk.bytes);
    }
}

TEST_P(AdapterLineTest, FramesArriveAsTheDeviceSentThem) {
    const Param& p = GetParam();
    const devkit::DeviceStream stream = devkit::BuildStream(p.c.stream);
    const devkit::Schedule schedule = devkit::ScheduleFor(p.c.line, stream);

    PtyDevice device(kPort);
    ReceiverProbe port;
    ASSERT_EQ(QelUart_SetWakeOnInput(&port, p.waiting ? 1 : 0), 1);
    ASSERT_EQ(port.OpenPort(kPort), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    // The host sets the line to the device's rate; the reader's hold follows.
    ASSERT_EQ(port.SetState(p.c.line.baud, 8, 0, 2), 1);

    // The host takes frames as they come, as a host that waits does.
    std::atomic<bool> done{false};
    std::vector<Bytes> received;
    std::thread host([&] {
        unsigned char buffer[1024];
        while (!done.load()) {
            if (QelUart_WaitForFrame(&port, 20) != QEL_WAIT_FRAME) continue;
            while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                received.emplace_back(buffer, buffer + n);
            }
        }
    });
    // A quiet line before the first byte, as a device that starts sending
    // after the host opened the line.
    std::this_thread::sleep_for(milliseconds(200));
    Play(device, schedule);
    // Long enough for the last frame to be confirmed by the quiet line.
    std::this_thread::sleep_for(milliseconds(400));
    done = true;
    host.join();
    EXPECT_EQ(port.ClosePort(), 1);

    const devkit::StreamCheck check = devkit::Check(stream, received);
    SCOPED_TRACE(check.Describe());
    EXPECT_EQ(check.duplicates, 0u);
    EXPECT_EQ(check.outOfOrder, 0u);
    switch (p.c.expect) {
        case Expect::Whole:
            EXPECT_EQ(check.lost, 0u);
            EXPECT_EQ(check.invented, 0u);
            break;
        case Expect::Cuts:
            ASSERT_GT(check.cuts, 0u);
            EXPECT_LE(check.lost, check.cuts);
            // A cut frame joined to the next one is refused when the bytes
            // behind it come in the same read; when the join ends exactly at
            // the end of a read (a line that hands on a byte or two at a
            // time), it is delivered as soon as its last byte comes, and its
            // checksum fails. At most one such frame per cut.
            EXPECT_LE(check.invented, check.cuts);
            break;
        case Expect::Pauses:
            // At most the frames that paused for longer than the hold.
            EXPECT_LE(check.lost, stream.frames.size() / p.c.stream.pauseEvery);
            EXPECT_EQ(check.invented, 0u);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterLineTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& param) {
                             return param.param.c.name + (param.param.waiting ? "Waiting" : "Polling");
                         });

}  // namespace
