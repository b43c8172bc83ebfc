// A device that floods frames as fast as the pseudo-terminal takes them,
// while several host threads read: every frame that comes out is intact and
// comes out once, each thread sees its frames in the order they were sent,
// none is lost but the oldest ones that gave way while the pool was full, and
// afterwards the pool accounts for every node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

// A host thread that finds nothing queued waits this long before it asks
// again, so that on a small machine it leaves the reader room to run.
const auto kIdle = std::chrono::microseconds(50);

using namespace std::chrono;

struct HostReader {
    std::vector<long long> seqs;  // in the order this thread got them
    long corrupt = 0;
    long backwards = 0;
};

TEST(StressFlood, HostThreadsReadWhileTheDeviceFloods) {
    UnmapAllPorts();
    const int descriptors = OpenDescriptors();
    const int threads = LiveThreads();
    const auto floodTime = milliseconds(Scaled(4000, 500));
    const int kReaders = 4;
    long sent = 0;
    std::vector<HostReader> readers(kReaders);
    {
        PtyDevice device(8);
        PortProbe port;
        ASSERT_EQ(port.OpenPort(8), 1);
        ASSERT_EQ(port.IsOpen(), 1);

        // The host threads start reading only once half as many frames again
        // as the pool holds have been sent, so that the pool overflows and
        // the oldest frames give way first.
        std::atomic<bool> reading{false};
        std::atomic<bool> done{false};
        std::atomic<long long> newest{-1};
        std::vector<std::thread> hosts;
        for (int r = 0; r < kReaders; ++r) {
            hosts.emplace_back([&, r] {
                HostReader& me = readers[static_cast<size_t>(r)];
                // One thread passes no length, as hosts written before the
                // length was used do: its 1024 bytes take every frame.
                std::vector<unsigned char> buffer(1024);
                const unsigned long length = r == 0 ? 0 : buffer.size();
                while (!reading) std::this_thread::sleep_for(kIdle);
                for (;;) {
                    const bool last = done;
                    unsigned short n = port.ReadPortData(buffer.data(), length);
                    if (n == 0) {
                        if (last) return;
                        std::this_thread::sleep_for(kIdle);
                        continue;
                    }
                    const long long seq = LineFrameSeq(buffer.data(), n);
                    if (seq < 0) {
                        ++me.corrupt;
                    } else {
                        if (!me.seqs.empty() && seq <= me.seqs.back()) ++me.backwards;
                        me.seqs.push_back(seq);
                        long long seen = newest;
                        while (seq > seen && !newest.compare_exchange_weak(seen, seq)) {
                        }
                    }
                }
            });
        }

        const auto start = steady_clock::now();
        uint32_t seq = 0;
        const uint32_t beforeReading = QEL_POOL_NODES * 3 / 2;
        while (steady_clock::now() - start < floodTime || seq < 2 * beforeReading) {
            if (seq >= beforeReading) reading = true;
            // Mostly short frames, so that thousands arrive each second, and
            // now and then a long one.
            Bytes burst;
            for (int k = 0; k < 32; ++k) {
                const size_t length = seq % 97 == 0 ? LineFrameLength(seq) : 12 + seq % 29;
                const Bytes frame = LineFrame(length, seq++);
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            device.Send(burst);
        }
        sent = seq;
        reading = true;
        // The reader takes what is still on the line, the host threads read
        // it, and only then does the port stop, with nothing left to discard.
        EXPECT_TRUE(WaitFor([&] { return newest == static_cast<long long>(sent) - 1; },
                            seconds(20)));
        EXPECT_EQ(port.ClosePort(), 1);
        done = true;
        for (std::thread& host : hosts) host.join();
        EXPECT_EQ(PoolProblem(*port.Pool()), "");
        EXPECT_EQ(port.ReadyCount(), 0);
    }

    std::set<long long> all;
    long delivered = 0;
    for (int r = 0; r < kReaders; ++r) {
        SCOPED_TRACE("host thread " + std::to_string(r));
        const HostReader& me = readers[static_cast<size_t>(r)];
        EXPECT_EQ(me.corrupt, 0);
        EXPECT_EQ(me.backwards, 0);
        for (long long seq : me.seqs) {
            EXPECT_TRUE(all.insert(seq).second) << "frame " << seq << " came out twice";
            EXPECT_LT(seq, sent);
        }
        delivered += static_cast<long>(me.seqs.size());
    }
    ::testing::Test::RecordProperty("sent", std::to_string(sent));
    ::testing::Test::RecordProperty("delivered", std::to_string(delivered));
    std::printf("flood: %ld frames sent, %ld delivered to %d host threads, the oldest %lld gave "
                "way while the pool was full\n",
                sent, delivered, kReaders, all.empty() ? 0 : *all.begin());
    // The frames that came out are one unbroken run up to the last one sent:
    // the only frames missing are the oldest, which gave way to newer ones
    // while the host threads were not reading and the pool was full.
    ASSERT_FALSE(all.empty());
    const long long oldest = *all.begin();
    EXPECT_EQ(*all.rbegin(), static_cast<long long>(sent) - 1);
    EXPECT_EQ(static_cast<long long>(all.size()), static_cast<long long>(sent) - oldest)
        << "frames lost between " << oldest << " and " << sent - 1;
    EXPECT_GT(oldest, 0) << "the pool never overflowed";
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_TRUE(WaitFor([&] { return LiveThreads() == threads; }));
}

}  // namespace
