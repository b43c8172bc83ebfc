// Receive-path cases that only Linux can stage: the device end of the line
// going away while the port is started.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pty_device.h"
#include "receiver_probe.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kPort = 6;

TEST(ReceivePosixTest, ADeviceThatVanishesWhileStartedCrashesNothing) {
    PtyDevice device(kPort);
    ReceiverProbe port;
    ASSERT_EQ(port.OpenPort(kPort), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    Bytes frames;
    for (unsigned n = 0; n < 101; ++n) frames = Cat({frames, NumberedFrame(20, n)});
    device.Send(frames);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 101; }));

    device.Vanish();
    // The reader goes on polling a line whose far end is gone.
    std::this_thread::sleep_for(milliseconds(60));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    std::vector<Bytes> left = port.TakeAll();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], NumberedFrame(20, 100));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);

    // The device's line no longer exists: a restart finds no line.
    EXPECT_EQ(port.OpenPort(kPort), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.ClosePort(), 0);
}

}  // namespace
