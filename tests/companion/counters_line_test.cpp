// The counters on a real line against a device that sends noise, cuts a
// frame short, makes the library serve resends and sends more frames than the
// pool holds: each counter equals what the device did. Portable.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <chrono>
#include <thread>

#include "pty_device.h"

namespace {

const int kPort = 12;
const auto kWait = std::chrono::seconds(10);

class CountersLineTest : public ::testing::Test {
protected:
    QelCounters Now() {
        QelCounters counters{};
        EXPECT_EQ(QelUart_GetCounters(&port_, &counters), 1);
        return counters;
    }

    Bytes Frame(size_t length) { return LineFrame(length, ++seq_); }

    // Bytes that cannot begin a frame and hold no start byte, so all of them
    // are dropped and they ask for one resend.
    Bytes Noise(size_t length) {
        Bytes noise(length);
        for (unsigned char& byte : noise) {
            byte = static_cast<unsigned char>(LineMix(++mix_));
            if (byte == 0x7E) byte = 0x7D;
        }
        return noise;
    }

    uint32_t seq_ = 0;
    uint64_t mix_ = 12;
    CQel_Uart port_;
};

TEST_F(CountersLineTest, EachCounterEqualsWhatTheDeviceDid) {
    PtyDevice device(kPort);
    ASSERT_EQ(QelUart_OpenPortPath(&port_, device.SlavePath().c_str()), 1);
    const QelCounters zero = Now();
    EXPECT_EQ(zero.dwFramesQueued + zero.dwBytesDropped + zero.dwResendsAsked, 0u);

    // The host's fresh send: the frame kept for resends.
    const Bytes kept = Frame(20);
    ASSERT_EQ(qel_uart::WritePortData(port_, kept.data(), kept.size()), kept.size());
    ASSERT_EQ(device.ReceiveExactly(kept.size(), kWait), kept);

    // Noise, four bursts: each asks for a resend; three are served.
    unsigned dropped = 0;
    for (unsigned burst = 1; burst <= 4; ++burst) {
        const Bytes noise = Noise(7);
        device.Send(noise);
        dropped += 7;
        ASSERT_TRUE(WaitFor([&] { return Now().dwResendsAsked == burst; }, kWait)) << burst;
        if (burst <= 3) {
            EXPECT_EQ(device.ReceiveExactly(kept.size(), kWait), kept) << burst;
        }
    }
    EXPECT_TRUE(device.Receive(1, std::chrono::milliseconds(100)).empty());

    // A frame cut short: its first 15 bytes, then, once the line has been
    // quiet for several of the reader's 10 ms polls, a whole frame. The cut
    // frame's length points into the whole one, where no frame begins: it
    // was cut short, and the whole frame, which a quiet line ends, comes.
    const Bytes cut = Frame(40);
    device.Send(Bytes(cut.begin(), cut.begin() + 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Bytes whole = Frame(33);
    // The cut frame's length points at byte 25 of the whole one: a start byte
    // there would confirm the cut frame instead.
    if (whole[25] == 0x7E) whole[25] = 0x00;
    device.Send(whole);
    dropped += 15;
    ASSERT_TRUE(WaitFor([&] { return Now().dwFramesQueued == 1; }, kWait));
    EXPECT_EQ(QelUart_HeadFrameLength(&port_), 33);

    // More frames than the pool holds, unread: the oldest give way.
    const unsigned extra = 30;
    Bytes flood;
    const uint32_t firstOfFlood = 1000;
    for (uint32_t i = 0; i < QEL_POOL_NODES + extra; ++i) {
        const Bytes frame = LineFrame(12, firstOfFlood + i);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    device.Send(flood);
    const unsigned queued = 1 + QEL_POOL_NODES + extra;
    ASSERT_TRUE(WaitFor([&] { return Now().dwFramesQueued == queued; }, kWait))
        << Now().dwFramesQueued;

    // Everything the pool holds: the newest 2048 frames.
    unsigned char buffer[1024];
    unsigned delivered = 0;
    long long first = -1;
    while (unsigned short length = port_.ReadPortData(buffer, sizeof buffer)) {
        if (delivered == 0) first = LineFrameSeq(buffer, length);
        ++delivered;
        EXPECT_EQ(length, 12);
    }
    EXPECT_EQ(delivered, static_cast<unsigned>(QEL_POOL_NODES));
    // The whole frame and flood frames 0 to extra-1 gave way.
    EXPECT_EQ(first, firstOfFlood + extra);

    const QelCounters end = Now();
    EXPECT_EQ(end.dwFramesQueued, queued);
    EXPECT_EQ(end.dwFramesDelivered, static_cast<unsigned>(QEL_POOL_NODES));
    EXPECT_EQ(end.dwFramesDisplaced, queued - QEL_POOL_NODES);
    EXPECT_EQ(end.dwBytesDropped, dropped);
    EXPECT_EQ(end.dwResendsAsked, 4u);
    EXPECT_EQ(end.dwResendsServed, 3u);
    // The cut frame was shown false by the bytes after the silence, and the
    // whole frame behind it found there; everything else came in step.
    QelReaderCounters sync{};
    EXPECT_EQ(QelUart_GetReaderCounters(&port_, &sync), 1);
    EXPECT_EQ(sync.dwFramesGivenUp, 0u);
    EXPECT_EQ(sync.dwStartsFound, 1u);
    EXPECT_EQ(sync.dwFramesShownFalse, 1u);
    EXPECT_EQ(sync.dwFramesHeldThroughSilence, 0u);

    // Noise with two frames right behind it, in step: the noise is dropped
    // and both frames come.
    device.Send(Cat({Noise(5), Frame(20), Frame(25)}));
    ASSERT_TRUE(WaitFor([&] { return Now().dwFramesQueued == queued + 2; }, kWait));
    // A frame with a byte behind it that begins no frame: the byte is
    // dropped, and both frames come.
    device.Send(Cat({Frame(30), {0x55}, Frame(22)}));
    ASSERT_TRUE(WaitFor([&] { return Now().dwFramesQueued == queued + 4; }, kWait));
    EXPECT_EQ(QelUart_GetReaderCounters(&port_, &sync), 1);
    EXPECT_EQ(sync.dwFramesGivenUp, 0u);
    EXPECT_EQ(sync.dwStartsFound, 1u);
    EXPECT_EQ(sync.dwFramesShownFalse, 1u);
    EXPECT_EQ(Now().dwBytesDropped, dropped + 5 + 1);
    EXPECT_EQ(port_.ClosePort(), 1);
}

}  // namespace
