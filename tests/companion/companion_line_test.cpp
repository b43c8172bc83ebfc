// The companion calls on a real line: receiving on a device path, and the
// hang-up probe while the device is there. Portable: under Wine the path is
// the COM device's.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <random>
#include <string>

#include "pty_device.h"

namespace {

const int kPort = 6;
const auto kWait = std::chrono::seconds(5);

// A frame of `length` bytes with a random body, 0x7E included (each is sent
// in one write, which the reader takes in one read).
Bytes RandomFrame(size_t length, std::mt19937& random) {
    Bytes frame(length);
    for (unsigned char& byte : frame) byte = static_cast<unsigned char>(random());
    frame[0] = 0x7E;
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
    return frame;
}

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

    std::mt19937 random(16);
    bool sawInnerStart = false;
    for (size_t length : {12u, 20u, 255u, 1024u}) {
        const Bytes frame = RandomFrame(length, random);
        for (size_t i = 1; i < frame.size(); ++i) sawInnerStart |= frame[i] == 0x7E;
        device.Send(frame);
        EXPECT_EQ(NextFrame(port), frame) << length;
    }
    EXPECT_TRUE(sawInnerStart);

    const Bytes reply = RandomFrame(40, random);
    EXPECT_EQ(qel_uart::WritePortData(port, reply.data(), reply.size()), reply.size());
    EXPECT_EQ(device.ReceiveExactly(reply.size(), kWait), reply);

    EXPECT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 0);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    // And again after a stop.
    ASSERT_EQ(QelUart_OpenPortPath(&port, device.SlavePath().c_str()), 1);
    const Bytes again = RandomFrame(64, random);
    device.Send(again);
    EXPECT_EQ(NextFrame(port), again);
    EXPECT_EQ(port.ClosePort(), 1);
}

}  // namespace
