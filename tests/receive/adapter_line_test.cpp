// Frames through the adapters hosts use, end to end: a device plays a stream
// of frames with random bodies (0x7E and 0xFF as often as any byte) on a
// pseudo-terminal, handed on as a USB adapter hands it on (packets at its
// latency tick, or only when full, with or without jitter), byte by byte at
// a slow rate, in a CDC-ACM adapter's 1 ms frames or a write per frame, with
// cuts, stalls and stray bytes where a case asks; the host reads every frame
// through the library at the stream's rate. Every whole frame must arrive,
// as a framer by the lengths alone gets it, and none that the device never
// sent: no silence, stall or stray byte costs a frame, and a cut costs at
// most itself and the frame behind it. Each case runs with both ways of
// reading.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "wait_for.h"

namespace {

using devkit::LineModel;
using std::chrono::milliseconds;

const int kPort = 7;

enum class Expect {
    Whole,  // every frame whole: nothing lost, nothing invented
    Cuts,   // a cut costs at most itself and the frame behind it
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

// Each case plays for about two seconds or less (the long pauses about
// four). Under Wine, whose serial calls poll, the FTDI-like 9600 line and an
// adapter that hands on full packets alone.
std::vector<AdapterCase> Cases() {
#if defined(_WIN32)
    return {
        {"Ftdi9600", LineModel::Ftdi(9600), Frames(40, 12, 100, 1), Expect::Whole},
        {"Ftdi9600Cuts", LineModel::Ftdi(9600), WithCuts(Frames(60, 12, 80, 13), 10), Expect::Cuts},
        {"FullPackets32At9600", LineModel::FullPacket(9600, 32), Frames(40, 12, 120, 18),
         Expect::Whole},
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
        // Pauses longer than the hold cost nothing either.
        {"Ftdi9600LongPauses", LineModel::Ftdi(9600),
         WithPauses(Frames(30, 30, 100, 16), 5, milliseconds(60)), Expect::Whole},
        {"Bytes9600LongPauses", LineModel::BytePaced(9600),
         WithPauses(Frames(30, 30, 100, 17), 5, milliseconds(60)), Expect::Whole},
        // Adapters that hand on a packet only when it is full (or after a
        // 4 ms idle): the line is silent for longer than the hold inside
        // most frames, and a body 0x7E may lie right after a silence.
        {"FullPackets32At9600", LineModel::FullPacket(9600, 32), Frames(40, 12, 120, 18),
         Expect::Whole},
        {"FullPackets32At9600StartBytes", LineModel::FullPacket(9600, 32),
         Frames(40, 12, 120, 19).StartBytes(5), Expect::Whole},
        {"FullPackets64At38400Jitter",
         LineModel::FullPacket(38400, 64).Jittered(milliseconds(3)), Frames(100, 12, 200, 20),
         Expect::Whole},
        {"FullPackets64At19200", LineModel::FullPacket(19200, 64), Frames(60, 12, 300, 21),
         Expect::Whole},
        {"Ftdi9600Jitter", LineModel::Ftdi(9600).Jittered(milliseconds(8)), Frames(40, 12, 100, 22),
         Expect::Whole},
        // Bytes between whole frames that begin no frame: a stray byte, or
        // a burst of garbage, cost no frame.
        {"Ftdi9600StrayBytes", LineModel::Ftdi(9600), Frames(40, 12, 100, 23).Strays(10, 1, 1),
         Expect::Whole},
        {"Ftdi115200StrayBytes", LineModel::Ftdi(115200), Frames(300, 12, 300, 24).Strays(5, 1, 1),
         Expect::Whole},
        {"Ftdi115200Garbage", LineModel::Ftdi(115200), Frames(300, 12, 300, 25).Strays(30, 1, 40),
         Expect::Whole},
        {"Bytes9600Garbage", LineModel::BytePaced(9600), Frames(30, 12, 100, 26).Strays(30, 1, 40),
         Expect::Whole},
        // A device or a network that stalls for 200 ms to a second inside a
        // frame: the frame is held through the silence.
        {"Ftdi9600StallsInsideFrames", LineModel::Ftdi(9600),
         Frames(12, 30, 100, 27).Stalls(3, milliseconds(200), milliseconds(1000)), Expect::Whole},
        {"FullPackets32StallsBeforeCarriedFrames", LineModel::FullPacket(9600, 32),
         Frames(15, 30, 120, 28).Carrying(3).Stalls(3, milliseconds(60), milliseconds(200)),
         Expect::Whole},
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
    std::this_thread::sleep_for(milliseconds(500));
    done = true;
    host.join();
    EXPECT_EQ(port.ClosePort(), 1);

    const devkit::StreamCheck check = devkit::Check(stream, received);
    SCOPED_TRACE(check.Describe());
    // A framer by the lengths alone on the same bytes: on a clean line the
    // reader loses nothing it keeps.
    const devkit::StreamCheck lengthOnly = devkit::Check(stream, devkit::LengthOnlyFrames(schedule));
    SCOPED_TRACE("length only: " + lengthOnly.Describe());
    if (p.c.expect == Expect::Whole) {
        EXPECT_EQ(lengthOnly.lost, 0u);
    }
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
    }
}

// Two shapes written as a device writes them, each with both ways of
// reading: a frame, one stray byte and two frames in one write (the stray
// byte once cost the frame before it); and a frame in 32-byte pieces 36.7 ms
// apart, as an adapter that hands on full packets does at 9600 bit/s, whose
// body holds a 0x7E with a frame's length right where the second piece
// begins (once taken for a new frame after the silence).
TEST(AdapterShapesTest, AStrayByteAndAStartByteAfterAPacketCostNothing) {
    const Bytes a = LineFrame(20, 1);
    const Bytes b = LineFrame(40, 2);
    const Bytes c = LineFrame(30, 3);
    Bytes packed = LineFrame(100, 4);
    packed[32] = 0x7E;
    packed[40] = 0x00;
    packed[41] = 0x30;
    const Bytes d = LineFrame(25, 5);
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting reader" : "polling reader");
        PtyDevice device(kPort);
        ReceiverProbe port;
        ASSERT_EQ(QelUart_SetWakeOnInput(&port, waiting ? 1 : 0), 1);
        ASSERT_EQ(port.OpenPort(kPort), 1);
        ASSERT_EQ(port.SetState(9600, 8, 0, 2), 1);
        std::this_thread::sleep_for(milliseconds(200));
        device.Send(Cat({a, {0x00}, b, c}));
        std::this_thread::sleep_for(milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < packed.size(); at += 32) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(36700) * (at / 32));
            device.Send(Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at),
                              packed.begin() + static_cast<std::ptrdiff_t>(
                                  std::min(at + 32, packed.size()))));
        }
        device.Send(d);
        std::vector<Bytes> received;
        EXPECT_TRUE(WaitFor([&] {
            unsigned char buffer[1024];
            while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                received.emplace_back(buffer, buffer + n);
            }
            return received.size() >= 5;
        }));
        EXPECT_EQ(received, (std::vector<Bytes>{a, b, c, packed, d}));
#if !defined(_WIN32)
        // On a pseudo-terminal the hold is 22 ms at 9600, so the packet went
        // through a silence. (The DLL counts an adapter's 64-byte packets in
        // its hold, 95 ms at 9600: there the gaps are no silence.)
        QelReaderCounters counters;
        ASSERT_EQ(QelUart_GetReaderCounters(&port, &counters), 1);
        EXPECT_GE(counters.dwFramesHeldThroughSilence, 1u);
#endif
        EXPECT_EQ(port.ClosePort(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterLineTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& param) {
                             return param.param.c.name + (param.param.waiting ? "Waiting" : "Polling");
                         });

}  // namespace
