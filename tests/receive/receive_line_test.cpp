// The receive path end to end: the test plays the device on a pseudo-terminal
// and the host starts, reads and stops through the public operations. Every
// case runs with a reader that polls and with one that waits for input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <qel_uart/qel_uart_ext.h>

#include "pty_device.h"
#include "receiver_probe.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kPort = 5;

// Numbered frames first..first+count-1 of `length` bytes, as one write.
Bytes Numbered(unsigned first, unsigned count, size_t length) {
    Bytes all;
    for (unsigned n = first; n < first + count; ++n) all = Cat({all, LineFrame(length, n)});
    return all;
}

std::vector<unsigned> Numbers(const std::vector<Bytes>& frames) {
    std::vector<unsigned> out;
    for (const Bytes& frame : frames) out.push_back(LineFrameNumber(frame.data()));
    return out;
}

std::vector<unsigned> Range(unsigned first, unsigned count) {
    std::vector<unsigned> out;
    for (unsigned n = first; n < first + count; ++n) out.push_back(n);
    return out;
}

enum class Reader { Polls, WaitsForInput };

// The parameter is how the objects' readers wait for the line.
class ReceiveLineTest : public ::testing::TestWithParam<Reader> {
protected:
    void SetUp() override {
        UseReader(port);
        ASSERT_EQ(port.OpenPort(kPort), 1);
        ASSERT_EQ(port.IsOpen(), 1);
    }

    static void UseReader(PortProbe& object) {
        ASSERT_EQ(QelUart_SetWakeOnInput(&object, GetParam() == Reader::WaitsForInput ? 1 : 0), 1);
    }

    bool WaitForQueued(int count, std::chrono::milliseconds timeout = seconds(10)) {
        return WaitFor([&] { return port.ReadyCount() >= count; }, timeout);
    }

    int Nodes() const { return port.FreeCount() + port.ReadyCount(); }

    PtyDevice device{kPort};
    ReceiverProbe port;
};

TEST_P(ReceiveLineTest, AFrameSplitAcrossTwoWritesArrivesWhole) {
    const Bytes frame = LineFrame(40, 1);
    device.Send(Head(frame, 13));
    // Lets the reader see the first part on its own; the outcome is the same
    // if both parts come in one read.
    std::this_thread::sleep_for(milliseconds(40));
    device.Send(Tail(frame, 13));
    ASSERT_TRUE(WaitForQueued(1));
    EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{frame});
    EXPECT_EQ(port.resends, 0);
}

TEST_P(ReceiveLineTest, FramesSentBackToBackAllArriveInOrder) {
    const Bytes f20 = LineFrame(20, 1);
    const Bytes f12 = LineFrame(12, 2);
    const Bytes f300 = LineFrame(300, 3);
    device.Send(Cat({f20, f12, f300}));
    ASSERT_TRUE(WaitForQueued(3));
    EXPECT_EQ(port.TakeAll(), (std::vector<Bytes>{f20, f12, f300}));
    EXPECT_EQ(port.resends, 0);
}

// A read may end anywhere, also just before a 0x7E inside a body. The frame
// is written in two parts, split at every offset, with a pause shorter than
// the reader's poll between them: in some runs the reader reads the first
// part alone, and the line never looks quiet in the middle of the frame.
TEST_P(ReceiveLineTest, AFrameWithStartBytesInItsBodyArrivesWholeAtEverySplit) {
    // Random bodies hold 0x7E about once in 256 bytes; the first frame of 64
    // bytes with two of them past its length field is taken.
    Bytes frame;
    for (uint32_t seq = 0; frame.empty(); ++seq) {
        Bytes candidate = LineFrame(64, seq);
        const std::vector<size_t> starts = StartBytesInBody(candidate);
        if (std::count_if(starts.begin(), starts.end(), [](size_t at) { return at > 9; }) >= 2) {
            frame = candidate;
        }
    }
    for (size_t split = 1; split < frame.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        device.Send(Head(frame, split));
        std::this_thread::sleep_for(milliseconds(2));
        device.Send(Tail(frame, split));
        ASSERT_TRUE(WaitForQueued(1));
        EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{frame});
    }
    EXPECT_EQ(port.resends, 0);
}

// A device that stops in the middle of a frame (a reset, a cut cable) and
// stays quiet: the frames it sends afterwards are all delivered.
TEST_P(ReceiveLineTest, FramesAfterADeviceStoppedMidFrameAndStayedQuietArrive) {
    device.Send(Head(LineFrame(300, 1000), 120));
    std::this_thread::sleep_for(milliseconds(60));
    Bytes stream;
    for (uint32_t seq = 0; seq < 20; ++seq) {
        const Bytes frame = LineFrame(LineFrameLength(seq), seq);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    device.Send(stream);
    ASSERT_TRUE(WaitForQueued(20));
    const std::vector<Bytes> frames = port.TakeAll();
    ASSERT_EQ(frames.size(), 20u);
    for (uint32_t seq = 0; seq < 20; ++seq) EXPECT_EQ(LineFrameSeq(frames[seq]), seq);
}

// A device that writes as fast as the line takes bytes, far more than one
// read of 1024 bytes per poll, loses no frame.
TEST_P(ReceiveLineTest, ADeviceWritingFasterThanOneReadPerPollLosesNothing) {
    const uint32_t total = 1500;
    Bytes stream;
    for (uint32_t seq = 0; seq < total; ++seq) {
        const Bytes frame = LineFrame(LineFrameLength(seq + 7), seq);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    device.Send(stream);
    ASSERT_TRUE(WaitForQueued(static_cast<int>(total), seconds(30)));
    const std::vector<Bytes> frames = port.TakeAll();
    ASSERT_EQ(frames.size(), total);
    for (uint32_t seq = 0; seq < total; ++seq) {
        ASSERT_EQ(LineFrameSeq(frames[seq]), seq) << "frame " << seq;
    }
    EXPECT_EQ(port.resends, 0);
}

// ClosePort discards the 100 oldest; the rest stay readable across a stop and
// a restart, ahead of the frames that arrive after it.
TEST_P(ReceiveLineTest, ClosePortLeavesTheNewestFramesReadableAcrossARestart) {
    device.Send(Numbered(0, 150, 20));
    ASSERT_TRUE(WaitForQueued(150));
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.ReadyCount(), 50);
    EXPECT_EQ(Nodes(), QEL_POOL_NODES);

    ASSERT_EQ(port.OpenPort(kPort), 1);
    device.Send(LineFrame(24, 150));
    ASSERT_TRUE(WaitForQueued(51));
    EXPECT_EQ(Numbers(port.TakeAll()), Range(100, 51));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

// With every node holding an unread frame, each new frame takes the oldest
// one's node.
TEST_P(ReceiveLineTest, UnreadFramesBeyondThePoolKeepTheNewest) {
    const unsigned total = QEL_POOL_NODES + 52;
    device.Send(Numbered(0, total, 12));
    // The counts stay at 2048 while frames are displaced; the newest queued
    // frame tells when the last one is in.
    ASSERT_TRUE(WaitFor(
        [&] {
            CPacketNode* tail =
                __atomic_load_n(&port.Pool()->m_ReadyList.m_pTail, __ATOMIC_ACQUIRE);
            return tail != nullptr && LineFrameNumber(tail->m_Data) == total - 1;
        },
        seconds(30)));
    EXPECT_EQ(port.ReadyCount(), QEL_POOL_NODES);
    EXPECT_EQ(port.FreeCount(), 0);
    EXPECT_EQ(Numbers(port.TakeAll()), Range(total - QEL_POOL_NODES, QEL_POOL_NODES));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

// Each frame reaches exactly one of several readers, and each reader gets its
// frames oldest first.
TEST_P(ReceiveLineTest, SeveralHostThreadsReadingTogetherGetEveryFrameOnce) {
    const unsigned total = 1200;
    const int kReaders = 4;
    std::atomic<unsigned> taken{0};
    std::vector<std::vector<unsigned>> got(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            unsigned char buffer[1024];
            auto deadline = std::chrono::steady_clock::now() + seconds(20);
            while (taken < total && std::chrono::steady_clock::now() < deadline) {
                if (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                    EXPECT_EQ(n, 16);
                    got[r].push_back(LineFrameNumber(buffer));
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (unsigned first = 0; first < total; first += 100) device.Send(Numbered(first, 100, 16));
    for (std::thread& reader : readers) reader.join();

    std::vector<unsigned> all;
    for (const std::vector<unsigned>& mine : got) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, Range(0, total));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

TEST_P(ReceiveLineTest, RepeatedStartsAndStopsLoseNoNode) {
    for (unsigned cycle = 0; cycle < 8; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            ASSERT_EQ(port.OpenPort(kPort), 1);
        }
        ASSERT_EQ(port.IsOpen(), 1);
        device.Send(Numbered(cycle * 10, 3, 14 + cycle));
        ASSERT_TRUE(WaitForQueued(3));
        unsigned char buffer[1024];
        ASSERT_EQ(port.ReadPortData(buffer, sizeof buffer), 14 + cycle);
        EXPECT_EQ(LineFrameNumber(buffer), cycle * 10);
        // The two frames left are discarded.
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_EQ(port.ReadyCount(), 0);
        EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
    }
}

// The destructor stops the reader and releases the line, so another object
// can start on the same port at once.
TEST_P(ReceiveLineTest, DestroyingAStartedObjectReleasesItsLine) {
    port.ClosePort();
    auto first = std::make_unique<PortProbe>();
    UseReader(*first);
    ASSERT_EQ(first->OpenPort(kPort), 1);
    ASSERT_EQ(first->IsOpen(), 1);
    device.Send(LineFrame(20, 1));
    ASSERT_TRUE(WaitFor([&] { return first->ReadyCount() == 1; }));
    first.reset();

    PortProbe next;
    UseReader(next);
    ASSERT_EQ(next.OpenPort(kPort), 1);
    EXPECT_EQ(next.IsOpen(), 1);
    const Bytes frame = LineFrame(20, 2);
    device.Send(frame);
    unsigned char buffer[1024];
    unsigned short n = 0;
    EXPECT_TRUE(WaitFor([&] { return (n = next.ReadPortData(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(Bytes(buffer, buffer + n), frame);
    EXPECT_EQ(next.ClosePort(), 1);
}

// Hosts written when the read-out took no length pass 0: they get every
// frame, of any length up to 1024 and with any bytes, 0x7E included.
TEST_P(ReceiveLineTest, AHostPassingNoLengthGetsEveryFrame) {
    std::mt19937 rng(14);
    std::vector<size_t> lengths = {12, 13, 126, 255, 256, 382, 600, 1000, 1023, 1024};
    std::uniform_int_distribution<size_t> any(12, 1024);
    for (int i = 0; i < 20; ++i) lengths.push_back(any(rng));
    unsigned char buffer[1024];
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const Bytes frame = LineFrame(length, static_cast<uint32_t>(rng()));
        device.Send(frame);
        unsigned short n = 0;
        ASSERT_TRUE(WaitFor([&] { return (n = port.ReadPortData(buffer, 0)) != 0; }));
        EXPECT_EQ(Bytes(buffer, buffer + n), frame);
    }
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

// A buffer too short for the frame at the head of the queue does not hold up
// the frames behind it.
TEST_P(ReceiveLineTest, AFrameTooLongForTheBufferDoesNotHoldUpTheQueue) {
    const Bytes f600 = LineFrame(600, 1);
    device.Send(f600);
    ASSERT_TRUE(WaitForQueued(1));
    const Bytes rest = Numbered(2, 10, 200);
    device.Send(rest);
    ASSERT_TRUE(WaitForQueued(11));
    unsigned char buffer[256];
    EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), 0);
    std::vector<unsigned> got;
    while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
        EXPECT_EQ(n, 200);
        got.push_back(LineFrameNumber(buffer));
    }
    EXPECT_EQ(got, Range(2, 10));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

// An override of WritePortData that stops the port when the reader asks for
// a resend: the stop runs on the reader thread, returns at once, and the
// reader ends; the port starts again and receives.
TEST_P(ReceiveLineTest, AnOverrideMayStopThePortWhenAResendIsAsked) {
    port.ClosePort();
    ReceiverProbe stopper;
    std::atomic<int> stopped{-1};
    stopper.onResend = [&] {
        if (stopped < 0) stopped = stopper.ClosePort();
    };
    UseReader(stopper);
    ASSERT_EQ(stopper.OpenPort(kPort), 1);
    ASSERT_EQ(stopper.IsOpen(), 1);
    device.Send({0x01, 0x02});
    ASSERT_TRUE(WaitFor([&] { return stopped >= 0; }));
    EXPECT_EQ(stopped, 1);
    ASSERT_TRUE(WaitFor([&] { return stopper.ReaderDone() == 1; }, seconds(2)));
    EXPECT_EQ(stopper.Started(), 0);
    EXPECT_EQ(stopper.IsOpen(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stopper.ClosePort(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
    EXPECT_EQ(stopper.ReadThread(), nullptr);

    ASSERT_EQ(stopper.OpenPort(kPort), 1);
    ASSERT_EQ(stopper.IsOpen(), 1);
    const Bytes frame = LineFrame(30, 7);
    device.Send(frame);
    ASSERT_TRUE(WaitFor([&] { return stopper.ReadyCount() == 1; }));
    EXPECT_EQ(stopper.TakeAll(), std::vector<Bytes>{frame});
    EXPECT_EQ(stopper.ClosePort(), 1);
}

// ClosePort on a started port whose line is quiet returns at once: a
// waiting reader's read is cancelled, a polling one ends its pause. The
// bound is far above either and far below the stop's own bound (500 ms),
// which a reader that nothing woke would run into.
TEST_P(ReceiveLineTest, ClosePortOnAQuietLineReturnsSoon) {
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            ASSERT_EQ(port.OpenPort(kPort), 1);
        }
        // Bytes first, for one cycle in two: the reader's wait after bytes
        // is the shorter one.
        if (cycle % 2 == 1) {
            device.Send(LineFrame(20, cycle));
            ASSERT_TRUE(WaitForQueued(1));
            port.TakeAll();
        }
        std::this_thread::sleep_for(milliseconds(30 + 7 * cycle));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(250));
        EXPECT_EQ(port.ReaderDone(), 1);
        EXPECT_EQ(port.ReadThread(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReceiveLineTest,
                         ::testing::Values(Reader::Polls, Reader::WaitsForInput),
                         [](const ::testing::TestParamInfo<Reader>& param) {
                             return param.param == Reader::Polls ? "Polling" : "WaitingForInput";
                         });

TEST(ReceiveWithoutALine, APortThatMapsToNothingStartsAndStopsWithoutALine) {
    for (int wake : {0, 1}) {
        for (unsigned char number : {0, 250}) {
            SCOPED_TRACE(std::to_string(number) + (wake ? ", waiting for input" : ", polling"));
            ReceiverProbe port;
            ASSERT_EQ(QelUart_SetWakeOnInput(&port, wake), 1);
            EXPECT_EQ(port.OpenPort(number), 1);
            EXPECT_EQ(port.IsOpen(), 0);
            EXPECT_EQ(port.Started(), 1);
            unsigned char buffer[1024];
            EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), 0);
            EXPECT_EQ(port.ClosePort(), 0);
            EXPECT_EQ(port.Started(), 0);
            EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
        }
    }
}

}  // namespace
