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

#include <qel_uart/qel_uart_ext.h>

#include "host_readers.h"
#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

using namespace std::chrono;

const int kReaders = 4;

// Sends frames as fast as the line takes them for `floodTime`, and at least
// twice `beforeReading` of them; sets `reading` once `beforeReading` have
// gone. Returns how many it sent, numbered from 0.
long Flood(PtyDevice& device, milliseconds floodTime, uint32_t beforeReading,
           std::atomic<bool>& reading) {
    const auto start = steady_clock::now();
    uint32_t seq = 0;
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
    reading = true;
    return seq;
}

// The only frames missing are those that gave way to newer ones while the
// pool was full: the oldest, while the host threads were not reading, and
// any that four threads contending for the pool could not take as fast as a
// reader that drains the line as fast as the pseudo-terminal fills it
// queued them. The object counts every frame that gave way; the last frame
// sent came out.
void ExpectOnlyDisplacedFramesMissing(const std::set<long long>& all, long sent,
                                      long displaced) {
    ASSERT_FALSE(all.empty());
    const long long oldest = *all.begin();
    EXPECT_EQ(*all.rbegin(), static_cast<long long>(sent) - 1);
    EXPECT_EQ(static_cast<long long>(all.size()), static_cast<long long>(sent) - displaced)
        << "frames lost beyond the " << displaced << " that gave way";
    EXPECT_GT(oldest, 0) << "the pool never overflowed";
    EXPECT_GE(displaced, oldest);
}

void Report(long sent, const std::set<long long>& all) {
    ::testing::Test::RecordProperty("sent", std::to_string(sent));
    ::testing::Test::RecordProperty("delivered", std::to_string(all.size()));
    std::printf("flood: %ld frames sent, %zu delivered to %d host threads, the oldest %lld gave "
                "way while the pool was full\n",
                sent, all.size(), kReaders, all.empty() ? 0 : *all.begin());
}

TEST(StressFlood, HostThreadsReadWhileTheDeviceFloods) {
    UnmapAllPorts();
    const int descriptors = OpenDescriptors();
    const int threads = LiveThreads();
    long sent = 0;
    long displaced = 0;
    std::set<long long> all;
    {
        PtyDevice device(8);
        PortProbe port;
        ASSERT_EQ(port.OpenPort(8), 1);
        ASSERT_EQ(port.IsOpen(), 1);

        // The host threads start reading only once half as many frames again
        // as the pool holds have been sent, so that the pool overflows and
        // the oldest frames give way first.
        std::atomic<bool> reading{false};
        HostReaders readers(port, HostReaderOptions()
                                      .Threads(kReaders)
                                      .StartWhen(reading)
                                      .FirstPassesNoLength());
        sent = Flood(device, milliseconds(Scaled(4000, 500)), QEL_POOL_NODES * 3 / 2, reading);
        // The reader takes what is still on the line, the host threads read
        // it, and only then does the port stop, with nothing left to discard.
        EXPECT_TRUE(WaitFor([&] { return readers.Newest() == sent - 1; }, seconds(20)));
        EXPECT_EQ(port.ClosePort(), 1);
        all = readers.Join();
        QelCounters counters{};
        ASSERT_EQ(QelUart_GetCounters(&port, &counters), 1);
        displaced = static_cast<long>(counters.dwFramesDisplaced);
        EXPECT_EQ(PoolProblem(*port.Pool()), "");
        EXPECT_EQ(port.ReadyCount(), 0);
    }
    Report(sent, all);
    ExpectOnlyDisplacedFramesMissing(all, sent, displaced);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_TRUE(WaitFor([&] { return LiveThreads() == threads; }));
}

}  // namespace
