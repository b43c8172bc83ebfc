// Sends and resends on a real line: the test plays the device on a
// pseudo-terminal and checks what reaches it.
#include <gtest/gtest.h>
#include <qel_uart/qel_uart.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "pty_device.h"

namespace {

using std::chrono::milliseconds;

const int kPort = 5;
const milliseconds kPatience(5000);

unsigned short Send(CQel_Uart& port, Bytes bytes) {
    return port.WritePortData(bytes.data(), static_cast<unsigned long>(bytes.size()));
}

unsigned short Resend(CQel_Uart& port) { return port.WritePortData(nullptr, 0); }

// Sends `frame` from the device until the host has read it back, which
// shows that the reader has examined every chunk sent before it. A frame
// that shares a chunk with garbage in front of it is dropped with the
// garbage, so it is sent again.
bool ReaderCaughtUp(PtyDevice& device, CQel_Uart& port, const Bytes& frame) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        device.Send(frame);
        Bytes got(1024);
        bool read = WaitFor(
            [&] {
                unsigned short n = port.ReadPortData(got.data(), 1024);
                return n == frame.size() && Bytes(got.begin(), got.begin() + n) == frame;
            },
            milliseconds(1000));
        if (read) return true;
    }
    return false;
}

// Starts the port's reader on the device's line, and waits until it has
// read `sync`.
void StartReader(PtyDevice& device, CQel_Uart& port, const Bytes& sync) {
    port.OpenPort(kPort);
    ASSERT_EQ(port.IsOpen(), 1);
    ASSERT_TRUE(ReaderCaughtUp(device, port, sync));
}

// The frame of fresh send `index`: 1024 bytes with the index as its
// sequence number.
Bytes SendFrame(int index) { return LineFrame(1024, static_cast<uint32_t>(index)); }

// Checks that the bytes the device received are whole numbered frames, each
// of them one that was sent, fresh sends in order, each followed by at most
// three repeats.
void ExpectWholeFrames(const Bytes& stream, int frames) {
    ASSERT_EQ(stream.size() % 1024, 0u) << "the line carried a partial frame";
    std::map<int, int> seen;
    int last = -1;
    for (size_t at = 0; at < stream.size(); at += 1024) {
        Bytes frame(stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(at) + 1024);
        int index = static_cast<int>(LineFrameNumber(frame.data()));
        ASSERT_LT(index, frames) << "at byte " << at;
        ASSERT_EQ(frame, SendFrame(index)) << "frame " << index << " at byte " << at
                                               << " was torn or mixed";
        ASSERT_GE(index, last) << "an older frame after a newer one at byte " << at;
        last = index;
        ++seen[index];
    }
    for (int index = 0; index < frames; ++index) {
        EXPECT_GE(seen[index], 1) << "frame " << index << " never arrived";
        EXPECT_LE(seen[index], 4) << "frame " << index << " was repeated too often";
    }
}

// Collects what the host writes while `busy` holds, then until the line is
// quiet.
class Collector {
public:
    Collector(PtyDevice& device, std::atomic<bool>& busy, bool sendGarbage)
        : thread_([&device, &busy, sendGarbage, this] {
              while (busy) {
                  if (sendGarbage) device.Send({0x55});
                  Bytes got = device.Receive(1 << 16, milliseconds(2), milliseconds(2));
                  stream_.insert(stream_.end(), got.begin(), got.end());
                  received_ = stream_.size();
              }
              Bytes rest = device.Receive(1 << 24, milliseconds(500), milliseconds(300));
              stream_.insert(stream_.end(), rest.begin(), rest.end());
          }) {}

    // Bytes received so far, while `busy` holds.
    size_t Received() const { return received_; }

    const Bytes& Stream() {
        if (thread_.joinable()) thread_.join();
        return stream_;
    }

    ~Collector() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Bytes stream_;
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

TEST(TransmitLineTest, FreshSendsAndResendsReachTheDeviceAsSent) {
    PtyDevice device(kPort);
    CQel_Uart port;
    ASSERT_EQ(port.OpenKnownPort(kPort, 115200, 8, 0, 2, 0), kPort);

    const Bytes small = {0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x0C, 0xAA, 0xBB};
    EXPECT_EQ(Send(port, small), 12);
    EXPECT_EQ(device.ReceiveExactly(12, kPatience), small);
    EXPECT_EQ(Resend(port), 12);
    EXPECT_EQ(device.ReceiveExactly(12, kPatience), small);

    Bytes full = LineFrame(1024, 9);
    EXPECT_EQ(Send(port, full), 1024);
    EXPECT_EQ(device.ReceiveExactly(1024, kPatience), full);
    EXPECT_EQ(Resend(port), 1024);
    EXPECT_EQ(device.ReceiveExactly(1024, kPatience), full);
    EXPECT_EQ(port.Close(), 1);
}

// Garbage from the device makes the reader ask for the last frame again,
// which the device sees at most three times per fresh send.
TEST(TransmitLineTest, GarbageFromTheDeviceRepeatsTheLastFrameThreeTimes) {
    PtyDevice device(kPort);
    CQel_Uart port;
    const Bytes sync = LineFrame(12, 0x40);
    ASSERT_NO_FATAL_FAILURE(StartReader(device, port, sync));

    const Bytes first = {0x7E, 0x01, 0x02, 0x03};
    EXPECT_EQ(Send(port, first), 4);
    EXPECT_EQ(device.ReceiveExactly(4, kPatience), first);
    for (int i = 1; i <= 3; ++i) {
        device.Send({0x01});
        EXPECT_EQ(device.ReceiveExactly(4, kPatience), first) << "repeat " << i;
    }
    // The fourth request is refused: once the reader has gone past it,
    // nothing more has arrived.
    device.Send({0x01});
    ASSERT_TRUE(ReaderCaughtUp(device, port, sync));
    EXPECT_EQ(device.Receive(1, milliseconds(100)), Bytes{});

    // A fresh send gives three repeats again.
    const Bytes second = LineFrame(20, 0x21);
    EXPECT_EQ(Send(port, second), 20);
    EXPECT_EQ(device.ReceiveExactly(20, kPatience), second);
    device.Send({0x02, 0x03});
    EXPECT_EQ(device.ReceiveExactly(20, kPatience), second);
    EXPECT_EQ(port.ClosePort(), 1);
}

// One host thread sends fresh frames back to back while another asks for
// resends: the line carries whole frames only.
TEST(TransmitLineTest, HostResendsNeverMixWithFreshSends) {
    PtyDevice device(kPort);
    CQel_Uart port;
    ASSERT_EQ(port.OpenKnownPort(kPort, 115200, 8, 0, 2, 0), kPort);
    const int frames = 150;

    std::atomic<bool> busy{true};
    std::atomic<long> written{0};
    Collector collector(device, busy, false);
    // The kept frame is the process's: replace it before any resend.
    written += Send(port, SendFrame(0));
    std::thread resender([&] {
        while (busy) {
            unsigned short n = Resend(port);
            EXPECT_TRUE(n == 0 || n == 1024) << "a resend wrote " << n << " bytes";
            written += n;
            std::this_thread::yield();
        }
    });
    for (int index = 1; index < frames; ++index) {
        unsigned short n = Send(port, SendFrame(index));
        EXPECT_EQ(n, 1024) << "fresh send " << index;
        written += n;
    }
    busy = false;
    resender.join();
    const Bytes& stream = collector.Stream();
    EXPECT_EQ(static_cast<long>(stream.size()), written.load());
    ExpectWholeFrames(stream, frames);
    EXPECT_EQ(port.Close(), 1);
}

// The same while the reader thread asks for resends on the device's garbage.
// The host paces its sends so that the reader's repeats fall among them, and
// goes on until the reader has repeated at least 10 frames.
TEST(TransmitLineTest, ReaderResendsNeverMixWithHostSends) {
    PtyDevice device(kPort);
    CQel_Uart port;
    ASSERT_NO_FATAL_FAILURE(StartReader(device, port, LineFrame(12, 0x40)));
    const long kRepeats = 10 * 1024;
    const int kMostFrames = 5000;

    std::atomic<bool> busy{true};
    // The kept frame is the process's: replace it before the first garbage.
    long written = Send(port, SendFrame(0));
    int frames = 1;
    {
        Collector collector(device, busy, true);
        while (frames < kMostFrames &&
               (frames < 150 || static_cast<long>(collector.Received()) - written < kRepeats)) {
            unsigned short n = Send(port, SendFrame(frames));
            EXPECT_EQ(n, 1024) << "fresh send " << frames;
            written += n;
            ++frames;
            std::this_thread::sleep_for(milliseconds(1));
        }
        busy = false;
        const Bytes& stream = collector.Stream();
        EXPECT_GE(static_cast<long>(stream.size()) - written, kRepeats);
        ExpectWholeFrames(stream, frames);
    }
    EXPECT_EQ(port.ClosePort(), 1);
}

}  // namespace
