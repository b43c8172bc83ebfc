// The companion calls on a real line: receiving on a device path, and the
// hang-up probe while the device is there. Portable: under Wine the path is
// the COM device's.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <string>
#include <vector>

#include "pty_device.h"

namespace {

const int kPort = 6;
const auto kWait = std::chrono::seconds(5);

Bytes NextFrame(CQel_Uart& port) {
    unsigned char buffer[1024];
    unsigned short length = 0;
    WaitFor([&] { return (length = port.ReadPortData(buffer, sizeof buffer)) != 0; }, kWait);
    return Bytes(buffer, buffer + length);
}

TEST(CompanionLineTest, OpenPortPathReceivesAndSendsOnThePath) {
    PtyDevice device(kPort);
    CQel_Uart port;
    ASSERT_EQ(qel_uart::OpenPortPath(port, device.SlavePath().c_str()), 1);
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);

    uint32_t seq = 0;
    bool sawInnerStart = false;
    for (size_t length : {12u, 20u, 255u, 1024u}) {
        const Bytes frame = LineFrame(length, ++seq);
        sawInnerStart |= !StartBytesInBody(frame).empty();
        device.Send(frame);
        EXPECT_EQ(NextFrame(port), frame) << length;
    }
    EXPECT_TRUE(sawInnerStart);

    const Bytes reply = LineFrame(40, ++seq);
    EXPECT_EQ(qel_uart::WritePortData(port, reply.data(), reply.size()), reply.size());
    EXPECT_EQ(device.ReceiveExactly(reply.size(), kWait), reply);

    EXPECT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 0);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    // And again after a stop.
    ASSERT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 1);
    const Bytes again = LineFrame(64, ++seq);
    device.Send(again);
    EXPECT_EQ(NextFrame(port), again);
    EXPECT_EQ(port.ClosePort(), 1);
}

// The list names the line's COM number with the path that opens it, also
// while the line is held: listing opens nothing.
TEST(CompanionLineTest, TheListNamesTheComPortOfTheLine) {
    PtyDevice device(kPort);
    CQel_Uart holder;
    ASSERT_EQ(holder.OpenPort(kPort), 1);
    ASSERT_EQ(holder.IsOpen(), 1);
    std::vector<QelPortInfo> ports(300);
    const int count = QelUart_ListPorts(ports.data(), static_cast<int>(ports.size()));
    ASSERT_GT(count, 0);
    int found = 0;
    for (int i = 0; i < count && i < static_cast<int>(ports.size()); ++i) {
        if (ports[i].nComNumber != kPort) continue;
        ++found;
        EXPECT_EQ(std::string(ports[i].szPath), device.SlavePath());
        EXPECT_NE(ports[i].nBusy, 0);  // held: busy, or cannot tell (Windows)
    }
    EXPECT_EQ(found, 1);
    // Still the holder's line.
    const Bytes frame = LineFrame(24, 5);
    device.Send(frame);
    EXPECT_EQ(NextFrame(holder), frame);
    EXPECT_EQ(holder.ClosePort(), 1);
}

}  // namespace
