// The library's threads over a real pseudo-terminal and the POSIX backend:
// several host threads reading while the reader queues, ClosePort while they
// read, and host sends while the assembler asks for resends. Run under
// ThreadSanitizer (label concurrency).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "host_readers.h"
#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

// Frames `first` to `first + count - 1`, one after the other.
Bytes Burst(uint32_t first, uint32_t count) {
    Bytes burst;
    for (uint32_t seq = first; seq < first + count; ++seq) {
        const Bytes frame = LineFrame(12 + seq % 61, seq);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    return burst;
}

TEST(ConcurrencyPosix, HostThreadsReadWhileTheReaderQueues) {
    UnmapAllPorts();
    // Fewer frames than the pool holds, sent as fast as the line takes them:
    // however the reads cut them, each comes out exactly once.
    const uint32_t kFrames = 2000;
    PtyDevice device(10);
    PortProbe port;
    ASSERT_EQ(port.OpenPort(10), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    HostReaders readers(port, HostReaderOptions().Threads(4));
    device.Send(Burst(0, kFrames));
    EXPECT_TRUE(WaitFor([&] { return readers.Taken() >= kFrames; }, std::chrono::seconds(30)));
    EXPECT_EQ(port.ClosePort(), 1);
    const std::set<long long> got = readers.Join();
    EXPECT_EQ(got.size(), kFrames);
    EXPECT_EQ(PoolProblem(*port.Pool()), "");
}

TEST(ConcurrencyPosix, ClosePortWhileHostThreadsRead) {
    UnmapAllPorts();
    const int descriptors = OpenDescriptors();
    {
        PtyDevice device(11);
        PortProbe port;
        HostReaders readers(port, HostReaderOptions().Threads(4));
        uint32_t seq = 0;
        for (int cycle = 0; cycle < 20; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            ASSERT_EQ(port.OpenPort(11), 1);
            ASSERT_EQ(port.IsOpen(), 1);
            const long before = readers.Taken();
            device.Send(Burst(seq, 200));
            seq += 200;
            // Stops with frames still arriving, queued and being read.
            EXPECT_TRUE(WaitFor([&] { return readers.Taken() > before; }, std::chrono::seconds(30)));
            EXPECT_EQ(port.ClosePort(), 1);
        }
        readers.Join();
        EXPECT_EQ(PoolProblem(*port.Pool()), "");
    }
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }));
}

// Counts the resends that the reader's requests got written.
class ResendCounter : public PortProbe {
public:
    ~ResendCounter() override { ClosePort(); }
    unsigned short WritePortData(unsigned char* data, unsigned long length) override {
        const unsigned short written = PortProbe::WritePortData(data, length);
        if (data == nullptr && length == 0 && written != 0) ++served;
        return written;
    }
    std::atomic<int> served{0};
};

TEST(ConcurrencyPosix, HostSendsWhileTheAssemblerAsksForResends) {
    UnmapAllPorts();
    // The device keeps sending noise, so that the reader asks for the last
    // frame again at almost every pass, while a host thread sends frames of
    // its own until a good number of resends have gone out between them.
    // What reaches the device is whole frames, one after another: each a
    // fresh send, or one of at most three resends of the frame sent last.
    const size_t kLength = 200;
    auto frameNumber = [&](int k) { return LineFrame(kLength, static_cast<uint32_t>(k)); };
    PtyDevice device(12);
    ResendCounter port;
    // The first fresh send goes out on a line the host opens itself, before
    // the reader starts, so that every resend has a frame the test knows.
    char path[] = "\\\\.\\COM12";
    ASSERT_EQ(port.Open(path), 1);
    ASSERT_EQ(port.WritePortData(frameNumber(0).data(), kLength), kLength);
    ASSERT_EQ(port.OpenPort(12), 1);
    ASSERT_EQ(port.IsOpen(), 1);

    std::atomic<bool> done{false};
    Bytes received = device.Receive(kLength, std::chrono::seconds(5));
    std::thread listener([&] {
        while (!done) {
            device.Send(Bytes{0x55, 0x01});
            const Bytes got = device.Receive(1 << 16, std::chrono::milliseconds(5),
                                             std::chrono::milliseconds(1));
            received.insert(received.end(), got.begin(), got.end());
        }
    });
    int sends = 0;
    while (port.served < 30 && sends < 20000) {
        Bytes frame = frameNumber(++sends);
        EXPECT_EQ(port.WritePortData(frame.data(), kLength), kLength);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(port.ClosePort(), 1);
    done = true;
    listener.join();
    const Bytes rest = device.Receive(1 << 16, std::chrono::milliseconds(200));
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_GE(port.served, 30) << "the reader's resends were never served";

    ASSERT_EQ(received.size() % kLength, 0u) << "a frame arrived cut or mixed with another";
    int fresh = -1;
    int resends = 0;
    int resent = 0;
    for (size_t at = 0; at < received.size(); at += kLength) {
        const Bytes block(received.begin() + static_cast<long>(at),
                          received.begin() + static_cast<long>(at + kLength));
        if (fresh < sends && block == frameNumber(fresh + 1)) {
            ++fresh;
            resends = 0;
            continue;
        }
        ASSERT_GE(fresh, 0) << "bytes before the first fresh send";
        ASSERT_EQ(block, frameNumber(fresh)) << "not the frame sent last, at byte " << at;
        EXPECT_LE(++resends, 3) << "more than three resends after fresh send " << fresh;
        ++resent;
    }
    EXPECT_EQ(fresh, sends) << "fresh sends missing";
    EXPECT_EQ(resent, port.served.load());
    std::printf("%d fresh sends and %d resends reached the device\n", fresh + 1, resent);
}

}  // namespace
