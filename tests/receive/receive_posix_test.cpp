// Receive-path cases that only Linux can stage: the tty's settings as
// OpenPort leaves them, and the device end of the line going away while the
// port is started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pty_device.h"
#include "receiver_probe.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kPort = 6;

TEST(ReceivePosixTest, OpenPortSetsTheTtyTo115200With8N2) {
    PtyDevice device(kPort);
    // Opened before the library takes the line exclusively.
    int spy = open(device.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(spy, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(spy, &tio), 0);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    ASSERT_EQ(tcsetattr(spy, TCSANOW, &tio), 0);

    CQel_Uart port;
    ASSERT_EQ(port.OpenPort(kPort), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    ASSERT_EQ(tcgetattr(spy, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(port.ClosePort(), 1);
    close(spy);
}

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
