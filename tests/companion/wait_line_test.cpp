// Waiting for the next frame on a real line: at once when one is queued,
// within the time-out when none comes, and woken by a frame, by ClosePort and
// (on Linux, where a test can make the device go) by a hang-up. Portable:
// under Wine the same calls run on Win32 serial lines.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pty_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kPort = 9;
// Generous bounds: each check is that the wait ended for its reason, long
// before a time-out that would otherwise end it.
const unsigned long kLongWait = 20000;
const auto kLongBound = milliseconds(10000);

class WaitLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_unique<PtyDevice>(kPort);
        ASSERT_EQ(QelUart_OpenPortPath(&port_, device_->SlavePath().c_str()), 1);
    }
    void TearDown() override { port_.ClosePort(); }

    // Runs `wait` on a thread of its own, as a host's receiving thread does.
    struct Waiter {
        std::thread thread;
        std::atomic<int> result{99};
        std::atomic<bool> done{false};
        Clock::time_point ended;
    };
    void StartWaiter(Waiter& waiter, unsigned long ms) {
        waiter.thread = std::thread([this, &waiter, ms] {
            waiter.result = QelUart_WaitForFrame(&port_, ms);
            waiter.ended = Clock::now();
            waiter.done = true;
        });
    }

    std::unique_ptr<PtyDevice> device_;
    CQel_Uart port_;
    uint32_t seq_ = 0;
};

TEST_F(WaitLineTest, ReturnsAtOnceWhileAFrameIsQueuedAndLeavesItThere) {
    const Bytes frame = LineFrame(300, ++seq_);
    device_->Send(frame);
    ASSERT_TRUE(WaitFor([&] { return QelUart_HeadFrameLength(&port_) != 0; }));
    EXPECT_EQ(QelUart_HeadFrameLength(&port_), 300);
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QelUart_WaitForFrame(&port_, kLongWait), QEL_WAIT_FRAME);
    EXPECT_LT(Clock::now() - start, kLongBound);
    // Also with no time at all.
    EXPECT_EQ(QelUart_WaitForFrame(&port_, 0), QEL_WAIT_FRAME);
    unsigned char buffer[1024];
    EXPECT_EQ(port_.ReadPortData(buffer, sizeof buffer), 300);
    EXPECT_EQ(Bytes(buffer, buffer + 300), frame);
    EXPECT_EQ(QelUart_HeadFrameLength(&port_), 0);
}

TEST_F(WaitLineTest, EndsWithinItsTimeOutWhenNoFrameComes) {
    for (unsigned long ms : {0ul, 1ul, 150ul}) {
        const auto start = Clock::now();
        EXPECT_EQ(QelUart_WaitForFrame(&port_, ms), QEL_WAIT_TIMEOUT) << ms;
        const auto took = Clock::now() - start;
        // Never before the time-out (the tick count moves in steps of up to
        // about 16 ms on Windows), and not much after it.
        EXPECT_GE(took + milliseconds(20), milliseconds(ms)) << ms;
        EXPECT_LT(took, milliseconds(ms) + kLongBound) << ms;
    }
}

TEST_F(WaitLineTest, AFrameWakesAWaitingThread) {
    Waiter waiter;
    StartWaiter(waiter, kLongWait);
    // The waiter is blocked: nothing has come.
    EXPECT_FALSE(WaitFor([&] { return waiter.done.load(); }, milliseconds(100)));
    const Bytes frame = LineFrame(64, ++seq_);
    const auto sent = Clock::now();
    device_->Send(frame);
    waiter.thread.join();
    EXPECT_EQ(waiter.result.load(), QEL_WAIT_FRAME);
    EXPECT_LT(waiter.ended - sent, kLongBound);
    unsigned char buffer[1024];
    EXPECT_EQ(port_.ReadPortData(buffer, sizeof buffer), 64);
    EXPECT_EQ(Bytes(buffer, buffer + 64), frame);
}

TEST_F(WaitLineTest, ClosePortWakesEveryWaiter) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        StartWaiter(*waiters.back(), i == 0 ? QEL_WAIT_FOREVER : kLongWait);
    }
    EXPECT_FALSE(WaitFor([&] { return waiters[0]->done.load(); }, milliseconds(100)));
    const auto closed = Clock::now();
    EXPECT_EQ(port_.ClosePort(), 1);
    for (auto& waiter : waiters) {
        waiter->thread.join();
        EXPECT_EQ(waiter->result.load(), QEL_WAIT_STOPPED);
        EXPECT_LT(waiter->ended - closed, kLongBound);
    }
    // A stopped object answers at once; frames it still holds come first.
    EXPECT_EQ(QelUart_WaitForFrame(&port_, kLongWait), QEL_WAIT_STOPPED);
    CQel_Uart never;
    EXPECT_EQ(QelUart_WaitForFrame(&never, kLongWait), QEL_WAIT_STOPPED);
    EXPECT_EQ(QelUart_WaitForFrame(nullptr, kLongWait), QEL_WAIT_STOPPED);
}

TEST_F(WaitLineTest, FramesQueuedBeforeAStopStayWaitable) {
    // More than ClosePort discards (100), so some stay queued.
    Bytes burst;
    for (uint32_t i = 0; i < 105; ++i) burst = Cat({burst, LineFrame(12, i)});
    device_->Send(burst);
    QelCounters counters{};
    ASSERT_TRUE(WaitFor([&] {
        QelUart_GetCounters(&port_, &counters);
        return counters.dwFramesQueued == 105;
    }));
    EXPECT_EQ(port_.ClosePort(), 1);
    EXPECT_EQ(QelUart_WaitForFrame(&port_, kLongWait), QEL_WAIT_FRAME);
    unsigned char buffer[1024];
    ASSERT_EQ(port_.ReadPortData(buffer, sizeof buffer), 12);
    EXPECT_EQ(LineFrameSeq(Bytes(buffer, buffer + 12)), 100);
}

// Several threads wait: one frame wakes one of them, not all; a batch of
// frames that nobody takes wakes the rest, each woken thread passing the
// wake on while frames remain. Then a host takes them all in one call.
TEST_F(WaitLineTest, AFrameWakesOneOfSeveralWaitersAndABatchTheRest) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        StartWaiter(*waiters.back(), kLongWait);
    }
    auto returned = [&] {
        int n = 0;
        for (auto& waiter : waiters) n += waiter->done.load();
        return n;
    };
    EXPECT_FALSE(WaitFor([&] { return returned() > 0; }, milliseconds(100)));
    std::vector<Bytes> sent = {LineFrame(64, ++seq_)};
    device_->Send(sent.back());
    ASSERT_TRUE(WaitFor([&] { return returned() == 1; }));
    // The frame stays queued, and no other waiter was woken for it.
    EXPECT_FALSE(WaitFor([&] { return returned() > 1; }, milliseconds(300)));

    Bytes burst;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(LineFrame(100 + 50 * i, ++seq_));
        burst = Cat({burst, sent.back()});
    }
    device_->Send(burst);
    for (auto& waiter : waiters) {
        waiter->thread.join();
        EXPECT_EQ(waiter->result.load(), QEL_WAIT_FRAME);
    }

    unsigned char buffer[4096];
    unsigned short lengths[8];
    std::vector<Bytes> taken;
    ASSERT_TRUE(WaitFor([&] {
        const unsigned long n = QelUart_ReadFrames(&port_, buffer, sizeof buffer, lengths, 8);
        size_t at = 0;
        for (unsigned long i = 0; i < n; ++i) {
            taken.emplace_back(buffer + at, buffer + at + lengths[i]);
            at += lengths[i];
        }
        return taken.size() >= sent.size();
    }));
    EXPECT_EQ(taken, sent);
    QelCounters counters{};
    QelUart_GetCounters(&port_, &counters);
    EXPECT_EQ(counters.dwFramesDelivered, sent.size());
}

// A host that waits and takes what is queued in one call per wake-up gets
// every frame of a stream, in order, with their lengths; a buffer too short
// for the next frame leaves it queued.
TEST_F(WaitLineTest, AWaitingHostTakesTheFramesOfEachBatchInOneCall) {
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(LineFrame(LineFrameLength(static_cast<uint64_t>(i)), ++seq_));
        stream = Cat({stream, sent.back()});
    }
    device_->Send(stream);
    std::vector<Bytes> taken;
    std::vector<unsigned char> buffer(8192);
    unsigned short lengths[64];
    int calls = 0;
    const auto start = Clock::now();
    while (taken.size() < sent.size() && Clock::now() - start < kLongBound) {
        if (QelUart_WaitForFrame(&port_, 1000) != QEL_WAIT_FRAME) continue;
        const unsigned long n =
            QelUart_ReadFrames(&port_, buffer.data(), buffer.size(), lengths, 64);
        ASSERT_GT(n, 0u);
        ++calls;
        size_t at = 0;
        for (unsigned long i = 0; i < n; ++i) {
            taken.emplace_back(buffer.begin() + at, buffer.begin() + at + lengths[i]);
            at += lengths[i];
        }
    }
    EXPECT_EQ(taken, sent);
    EXPECT_LT(calls, 200);

    // Room for the buffer's first frame only: the second stays queued.
    device_->Send(Cat({LineFrame(300, ++seq_), LineFrame(200, ++seq_)}));
    ASSERT_TRUE(WaitFor([&] {
        QelCounters counters{};
        QelUart_GetCounters(&port_, &counters);
        return counters.dwFramesQueued == 202;
    }));
    EXPECT_EQ(QelUart_ReadFrames(&port_, buffer.data(), 400, lengths, 64), 1u);
    EXPECT_EQ(lengths[0], 300);
    EXPECT_EQ(QelUart_HeadFrameLength(&port_), 200);
    EXPECT_EQ(QelUart_ReadFrames(nullptr, buffer.data(), 400, lengths, 64), 0u);
    EXPECT_EQ(QelUart_ReadFrames(&port_, buffer.data(), 400, lengths, 0), 0u);
    EXPECT_EQ(QelUart_HeadFrameLength(&port_), 200);
}

}  // namespace
