// The serial line operations on a line to a device, through the public
// interface only.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart.h>

#include "pty_device.h"

namespace {

TEST(SerialLineTest, OpenConfigureFlushAndClose) {
    PtyDevice device(12);
    CQel_Uart port;
    // OpenKnownPort answers with the number of the port it opened, here 12, and with 0 when it
    // fails, while SetState, IsOpen and Close answer 1 or 0.
    ASSERT_EQ(port.OpenKnownPort(device.Port(), 115200, 8, 0, 2, 300), device.Port());
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.SetState(9600, 7, 2, 0), 1);
    EXPECT_EQ(port.SetState(115200, 8, 0, 2), 1);
    EXPECT_NE(port.SetTimeout(900), 0);
    EXPECT_EQ(port.CleanUp(), 0);

    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    // Closing again with no line open still counts as success, so a caller need not ask IsOpen
    // first.
    EXPECT_EQ(port.Close(), 1);
}

TEST(SerialLineTest, OpenCommPortOpensTheStoredPort) {
    PtyDevice device(1);  // a new object's stored port number is 1
    CQel_Uart port;
    EXPECT_EQ(port.OpenCommPort(115200, 8, 0, 2, 0), 1);
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.Close(), 1);
}

TEST(SerialLineTest, AHeldLineRefusesASecondObjectUntilClosed) {
    PtyDevice device(14);
    CQel_Uart holder;
    CQel_Uart other;
    ASSERT_EQ(holder.OpenKnownPort(device.Port(), 115200, 8, 0, 2, 300), device.Port());
    // The refused object stays usable: this same `other` opens the line below once the holder has
    // closed it.
    EXPECT_EQ(other.OpenKnownPort(device.Port(), 115200, 8, 0, 2, 300), 0);
    EXPECT_EQ(other.IsOpen(), 0);

    ASSERT_EQ(holder.Close(), 1);
    EXPECT_EQ(other.OpenKnownPort(device.Port(), 115200, 8, 0, 2, 300), device.Port());
    EXPECT_EQ(other.Close(), 1);
}

TEST(SerialLineTest, OperationsWithoutALineFail) {
    CQel_Uart port;
    EXPECT_EQ(port.SetState(115200, 8, 0, 2), 0);
    EXPECT_EQ(port.SetTimeout(300), 0);
    // CleanUp gives 0 here just as on the open line in the first test, so its result does not tell
    // the two apart.
    EXPECT_EQ(port.CleanUp(), 0);
    EXPECT_EQ(port.Close(), 1);
}

}  // namespace
