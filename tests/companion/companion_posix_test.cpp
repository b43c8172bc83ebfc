// The hang-up probe on Linux, where a test can make a device go: a
// pseudo-terminal whose master closes hangs up its slave.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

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

}  // namespace
