// A device that vanishes (its end of the line closes) and comes back on a new
// pseudo-terminal under the same COM number, between cycles and while the
// port is started: no call hangs or fails wrongly, frames flow again once it
// is back, and nothing is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

using namespace std::chrono;

TEST(StressVanish, DeviceVanishesAndComesBack) {
    UnmapAllPorts();
    const int descriptors = OpenDescriptors();
    const int threads = LiveThreads();
    const long rounds = Scaled(150, 6);
    const int kPort = 9;
    long frames = 0;
    {
        PortProbe port;
        unsigned char buffer[1024];
        uint32_t seq = 0;
        for (long round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto device = std::make_unique<PtyDevice>(kPort);
            ASSERT_EQ(port.OpenPort(kPort), 1);
            ASSERT_EQ(port.IsOpen(), 1);
            const uint32_t target = seq;
            device->Send(LineFrame(LineFrameLength(round * 53), seq++));
            ASSERT_TRUE(WaitFor([&] {
                unsigned short n = port.ReadPortData(buffer, sizeof buffer);
                return n != 0 && LineFrameSeq(buffer, n) == target;
            })) << "frame " << target << " never arrived";
            ++frames;

            const auto before = steady_clock::now();
            switch (round % 3) {
                case 0: {
                    // Gone while the port is started, with half a frame sent:
                    // the reader reads nothing more, a send returns, and the
                    // stop is prompt.
                    Bytes half = LineFrame(200, seq++);
                    half.resize(100);
                    device->Send(half);
                    device->Vanish();
                    unsigned char frame[] = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0, 12, 0, 0};
                    port.WritePortData(frame, sizeof frame);
                    port.WritePortData(nullptr, 0);
                    EXPECT_EQ(port.ClosePort(), 1);
                    break;
                }
                case 1:
                    // Gone after the stop: the next start finds no line.
                    EXPECT_EQ(port.ClosePort(), 1);
                    device->Vanish();
                    EXPECT_EQ(port.OpenPort(kPort), 1);
                    EXPECT_EQ(port.IsOpen(), 0);
                    EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), 0);
                    EXPECT_EQ(port.ClosePort(), 0);
                    break;
                default:
                    // Gone while started and idle.
                    device->Vanish();
                    EXPECT_EQ(port.ClosePort(), 1);
                    break;
            }
            EXPECT_LT(steady_clock::now() - before, seconds(5));
            EXPECT_EQ(port.IsOpen(), 0);
            // Frames that a stop leaves queued are read, so that the next
            // round's first frame is the one it sent.
            while (port.ReadPortData(buffer, sizeof buffer) != 0) {
            }
            ASSERT_EQ(PoolProblem(*port.Pool()), "");
        }
    }
    std::printf("%ld rounds with a vanishing device, %ld frames read\n", rounds, frames);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_TRUE(WaitFor([&] { return LiveThreads() == threads; }));
}

}  // namespace
