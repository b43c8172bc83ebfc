// Hang-ups on Linux, where a test can make a device go: a pseudo-terminal
// whose master closes hangs up its slave. The probe tells it, and a host
// waiting for a frame is woken by it.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pty_device.h"

namespace {

TEST(CompanionPosixTest, LineHungUpOnceTheDeviceHasGone) {
    PtyDevice device(7);
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 1);
    device.Send(LineFrame(20, 3));
    unsigned char buffer[64];
    ASSERT_TRUE(WaitFor([&] { return port.ReadPortData(buffer, sizeof buffer) == 20; }));
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    device.Vanish();
    EXPECT_TRUE(WaitFor([&] { return QelUart_LineHungUp(&port) == 1; }));
    // The line stays held until it is closed.
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);

    // A line opened without the reader hangs up the same way.
    PtyDevice other(8);
    ASSERT_EQ(qel_uart::Open(port, other.SlavePath().c_str()), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    other.Vanish();
    EXPECT_EQ(QelUart_LineHungUp(&port), 1);
    EXPECT_EQ(port.Close(), 1);
}

TEST(WaitPosixTest, AHangUpWakesAWaiter) {
    PtyDevice device(10);
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 1);
    std::atomic<int> result{99};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = QelUart_WaitForFrame(&port, 20000);
        done = true;
    });
    EXPECT_FALSE(WaitFor([&] { return done.load(); }, std::chrono::milliseconds(100)));
    const auto gone = std::chrono::steady_clock::now();
    device.Vanish();
    waiter.join();
    EXPECT_EQ(result.load(), QEL_WAIT_HUNG_UP);
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(10));
    EXPECT_EQ(QelUart_LineHungUp(&port), 1);
    EXPECT_EQ(QelUart_WaitForFrame(&port, 20000), QEL_WAIT_HUNG_UP);
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(QelUart_WaitForFrame(&port, 0), QEL_WAIT_STOPPED);

    // A live line opened after the stop has not hung up, with or without a
    // reader: the next start forgets the hang-up.
    PtyDevice other(11);
    ASSERT_EQ(qel_uart::Open(port, other.SlavePath().c_str()), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    ASSERT_EQ(port.Close(), 1);
    ASSERT_EQ(QelUart_OpenPortPath(&port, other.SlavePath().c_str()), 1);
    EXPECT_EQ(QelUart_WaitForFrame(&port, 0), QEL_WAIT_TIMEOUT);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    port.ClosePort();
}

}  // namespace
