// The receive path's threads on the fake backend, where the line delivers
// exactly the chunks a test prepares: several host threads reading while the
// reader queues, ClosePort while host threads read, and host sends while the
// assembler asks for resends. Run under ThreadSanitizer (label concurrency).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fake_test.h"
#include "host_readers.h"
#include "receive/frame_assembler.h"
#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

// A host thread that finds nothing queued waits this long before it asks
// again, so that on a small machine it leaves the reader room to run.
const auto kIdle = std::chrono::microseconds(50);

using qel_fake::Op;

const char kCom1[] = "\\\\.\\COM1";

class ConcurrencyFake : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort(kCom1);
    }
};

// Queues `count` frames from `first` on, of 12 to `longest` bytes, as the
// line might deliver them: the bytes cut into chunks of 1 to 1024 bytes
// wherever they fall, so that frames arrive whole, split over chunks, and
// several in a chunk.
void QueueFrames(qel_fake::Platform& fake, uint32_t first, uint32_t count,
                 long longest = 1024) {
    Bytes stream;
    for (uint32_t seq = first; seq < first + count; ++seq) {
        const Bytes frame = LineFrame(LineFrameLength(seq * 13 % (longest - 11)), seq);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    uint32_t random = first * 2654435761u + 1;
    for (size_t at = 0; at < stream.size();) {
        random = random * 1103515245u + 12345u;
        const size_t limit = (random >> 16) % 4 == 0 ? 1024 : 64;
        const size_t length = std::min<size_t>(1 + (random >> 8) % limit, stream.size() - at);
        fake.QueueRead(Bytes(stream.begin() + static_cast<long>(at),
                             stream.begin() + static_cast<long>(at + length)));
        at += length;
    }
}

TEST_F(ConcurrencyFake, HostThreadsReadWhileTheReaderQueues) {
    // Fewer frames than the pool holds, so that none may be lost however
    // slowly the host threads read: every frame comes out exactly once, and
    // each thread gets its frames in the order they arrived.
    constexpr uint32_t kFrames = 2000;
    QueueFrames(fake(), 0, kFrames);
    fake().StopWhenReadsDone(true);
    PortProbe port;
    std::atomic<long> taken{0};
    std::vector<std::thread> hosts;
    std::vector<std::vector<long long>> seqs(4);
    for (auto& mine : seqs) {
        hosts.emplace_back([&port, &taken, &mine] {
            unsigned char buffer[1024];
            while (taken < static_cast<long>(kFrames)) {
                if (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                    mine.push_back(LineFrameSeq(buffer, n));
                    ++taken;
                } else {
                    std::this_thread::sleep_for(kIdle);
                }
            }
        });
    }
    ASSERT_EQ(port.OpenPort(1), 1);
    const bool all =
        WaitFor([&] { return taken >= static_cast<long>(kFrames); }, std::chrono::seconds(60));
    if (!all) {
        // Lets the host threads end, then reports what was missing.
        taken = kFrames;
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_TRUE(all) << "frames were lost";
    std::set<long long> got;
    for (const auto& mine : seqs) {
        for (size_t i = 0; i < mine.size(); ++i) {
            if (i > 0) {
                EXPECT_GT(mine[i], mine[i - 1]);
            }
            EXPECT_TRUE(got.insert(mine[i]).second);
        }
    }
    if (all) {
        EXPECT_EQ(got.size(), kFrames);
        EXPECT_EQ(*got.begin(), 0);
        EXPECT_EQ(*got.rbegin(), static_cast<long long>(kFrames) - 1);
    }
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(PoolProblem(*port.Pool()), "");
}

TEST_F(ConcurrencyFake, OverflowingPoolWithHostThreadsReading) {
    // Four times what the pool holds: the oldest frames give way while the
    // host threads read, and the lists stay sound.
    const uint32_t kFrames = 4 * QEL_POOL_NODES;
    QueueFrames(fake(), 0, kFrames, 40);
    const size_t chunks = fake().PendingReads();
    fake().StopWhenReadsDone(true);
    PortProbe port;
    ASSERT_EQ(port.OpenPort(1), 1);
    // The host threads start once half the frames have been queued, more
    // than the pool holds, so that it has overflowed by then.
    ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() <= chunks / 2; },
                        std::chrono::seconds(60)));
    HostReaders readers(port, HostReaderOptions().Threads(3));
    ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(port.ClosePort(), 1);
    const std::set<long long> got = readers.Join();
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), kFrames);
    EXPECT_GT(*got.begin(), 0) << "the oldest frames did not give way";
    EXPECT_EQ(PoolProblem(*port.Pool()), "");
    EXPECT_EQ(fake().HeldLocks(), 0);
}

TEST_F(ConcurrencyFake, ClosePortWhileHostThreadsRead) {
    // Host threads read throughout; the port is started and stopped again
    // and again, each time with frames queued, some of them split across the
    // stop. Nothing may be lost from the pool's lists, and nothing locked.
    PortProbe port;
    HostReaders readers(port, HostReaderOptions().Threads(4));
    uint32_t seq = 0;
    for (int cycle = 0; cycle < 40; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        QueueFrames(fake(), seq, 150);
        seq += 150;
        ASSERT_EQ(port.OpenPort(1), 1);
        ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() == 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(port.ClosePort(), 1);
    }
    readers.Join();
    EXPECT_EQ(PoolProblem(*port.Pool()), "");
    EXPECT_EQ(fake().HeldLocks(), 0);
}

TEST_F(ConcurrencyFake, HostSendsWhileTheAssemblerAsksForResends) {
    // Every chunk the reader takes is noise, so every pass asks for the last
    // frame again, while a host thread keeps making fresh sends. Each write
    // on the line is one whole frame that the host sent, and resends of a
    // frame are the ones the host sent last, at most three after each send.
    for (int i = 0; i < 1000; ++i) fake().QueueRead(Bytes{0x55, 0x01, 0x02});
    fake().StopWhenReadsDone(true);
    PortProbe port;
    std::vector<Bytes> sent;
    auto frameNumber = [](int k) { return LineFrame(200, static_cast<uint32_t>(k)); };
    // The first fresh send goes out before the reader starts, on a line the
    // host opens itself (OpenPort closes and reopens it), so that every
    // resend has a frame the test knows.
    char path[] = "\\\\.\\COM1";
    ASSERT_EQ(port.Open(path), 1);
    sent.push_back(frameNumber(0));
    port.WritePortData(sent.back().data(), static_cast<unsigned long>(sent.back().size()));
    ASSERT_EQ(port.OpenPort(1), 1);
    std::thread host([&] {
        for (int k = 1; fake().PendingReads() > 0; ++k) {
            sent.push_back(frameNumber(k));
            port.WritePortData(sent.back().data(), static_cast<unsigned long>(sent.back().size()));
        }
    });
    host.join();
    EXPECT_EQ(port.ClosePort(), 1);

    // Walk the writes in the order the line took them.
    size_t fresh = 0;
    int resends = 0;
    for (const Bytes& written : fake().Writes()) {
        if (fresh < sent.size() && written == sent[fresh]) {
            ++fresh;
            resends = 0;
            continue;
        }
        ASSERT_GT(fresh, 0u) << "a write before the first fresh send";
        EXPECT_EQ(written, sent[fresh - 1]) << "a resend that is not the last frame sent";
        EXPECT_LE(++resends, 3) << "more than three resends after one fresh send";
    }
    EXPECT_EQ(fake().HeldLocks(), 0);
}

TEST_F(ConcurrencyFake, HostSendsWhileAnotherHostThreadStopsThePort) {
    // One host thread keeps sending while another stops the port: no write
    // may reach the line's handle once ClosePort has closed it. Sleeps are
    // real, so ClosePort's bounded wait for a send under way is too.
    fake().RealSleep(true);
    PortProbe port;
    ASSERT_EQ(port.OpenPort(1), 1);
    HANDLE line = port.Line();
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    std::atomic<int> sends{0};
    std::atomic<bool> stop{false};
    std::thread host([&] {
        Bytes frame(64, 0x11);
        while (!stop) {
            port.WritePortData(frame.data(), static_cast<unsigned long>(frame.size()));
            ++sends;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return sends >= 50; }));
    EXPECT_EQ(port.ClosePort(), 1);
    const int sendsAtClose = sends;
    ASSERT_TRUE(WaitFor([&] { return sends >= sendsAtClose + 50; }));
    stop = true;
    host.join();

    bool closed = false;
    for (const qel_fake::Call& call : fake().Calls()) {
        if (call.op == Op::CloseHandle && call.handle == line) closed = true;
        if (call.op == Op::WriteFile && call.handle == line) {
            EXPECT_FALSE(closed) << "a write reached the line after it was closed";
            EXPECT_TRUE(call.ok);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(fake().HeldLocks(), 0);
}

// The stop's bound runs out: the reader waits in a read that ignores the
// cancel while host threads read. ClosePort returns within its bound, the
// frames queued before come out intact, each exactly once, and once the read
// returns the port starts again. Under ThreadSanitizer nothing that the
// threads share races.
TEST_F(ConcurrencyFake, StopBoundRunsOutWhileHostThreadsRead) {
    fake().HoldsCancellable(false);
    PortProbe port;
    QueueFrames(fake(), 0, 400);
    ASSERT_EQ(port.OpenPort(1), 1);
    ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 400; }));
    std::set<long long> got;
    {
        HostReaders readers(port, HostReaderOptions().Threads(3));
        // Real pauses from here: the bounds are the ones a line would see.
        fake().RealSleep(true);
        fake().HoldReads(true);
        ASSERT_TRUE(WaitFor([&] { return fake().HeldReads() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(port.IsOpen(), 0);
        got = readers.Join();
    }
    // The stop discarded up to 100 of the frames the readers had not taken.
    EXPECT_GE(got.size(), 300u);
    for (long long seq : got) EXPECT_LT(seq, 400);
    fake().HoldReads(false);
    ASSERT_TRUE(WaitFor([&] { return port.ClosePort() == 0 && port.ReadThread() == nullptr; }));
    EXPECT_EQ(PoolProblem(*port.Pool()), "");
    EXPECT_EQ(fake().HeldLocks(), 0);

    fake().RealSleep(false);
    QueueFrames(fake(), 400, 20);
    ASSERT_EQ(port.OpenPort(1), 1);
    ASSERT_EQ(port.Started(), 1);
    ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() == 0; }));
    HostReaders after(port, HostReaderOptions().Threads(2));
    ASSERT_TRUE(WaitFor([&] { return after.Taken() == 20; }));
    std::set<long long> later = after.Join();
    EXPECT_EQ(later.size(), 20u);
    EXPECT_EQ(*later.begin(), 400);
    EXPECT_EQ(port.ClosePort(), 1);
}

}  // namespace
