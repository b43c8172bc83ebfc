// The reader that waits for input on a real line under Wine: a COM port
// opened overlapped for an object whose wake-on-input is set when it opens,
// read through Wine's serial code on a pseudo-terminal. Frames are queued as
// they arrive, ClosePort ends the reader's wait at once, and a send goes out
// beside that wait. Every time is measured on the steady clock, each bound
// with ample slack: what is checked is that nothing waits behind the
// reader's wait of a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "platform/kernel.h"
#include "platform/win32/comm.h"
#include "platform/reader_wait.h"
#include "port_probe.h"
#include "pty_device.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const int kPort = 6;
// Far below the reader's wait of a minute, far above anything Wine takes.
const auto kPromptly = milliseconds(400);

class WaitingReaderWineTest : public ::testing::Test {
protected:
    // Starts `port` with its reader waiting for input, and lets the reader
    // settle into its wait on the quiet line.
    static void StartWaiting(PortProbe& port) {
        ASSERT_EQ(QelUart_SetWakeOnInput(&port, 1), 1);
        ASSERT_EQ(port.OpenPort(kPort), 1);
        ASSERT_EQ(port.IsOpen(), 1);
        std::this_thread::sleep_for(milliseconds(200));
    }

    PtyDevice device{kPort};
};

// Only an object that waits for input as it opens gets an overlapped line,
// whose reads may wait a minute: a host's own synchronous WriteFile on it is
// refused (Wine's answer to a call without an OVERLAPPED record on such a
// handle), one with a record of its own goes out. The default object's line
// takes the host's synchronous calls as it always did.
TEST_F(WaitingReaderWineTest, OnlyAnObjectWaitingForInputAtItsOpenHasAnOverlappedLine) {
    const Bytes bytes = {0x11, 0x22, 0x33};
    {
        PortProbe polling;
        ASSERT_EQ(polling.OpenPort(kPort), 1);
        EXPECT_EQ(QelLineLongestInputWait(polling.Line()), QelLongestInputWait());
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(polling.Line(), bytes.data(), 3, &put, nullptr));
        EXPECT_EQ(put, 3u);
        EXPECT_EQ(device.ReceiveExactly(3, milliseconds(2000)), bytes);
        EXPECT_EQ(polling.ClosePort(), 1);
    }
    PortProbe waiting;
    StartWaiting(waiting);
    EXPECT_EQ(QelLineLongestInputWait(waiting.Line()), 60000u);
    DWORD put = 0;
    EXPECT_FALSE(WriteFile(waiting.Line(), bytes.data(), 3, &put, nullptr));
    OVERLAPPED own = {};
    own.hEvent = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(own.hEvent, nullptr);
    const BOOL done = WriteFile(waiting.Line(), bytes.data(), 3, nullptr, &own);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(own.hEvent, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(waiting.Line(), &own, &put, 0));
    EXPECT_EQ(put, 3u);
    EXPECT_EQ(device.ReceiveExactly(3, milliseconds(2000)), bytes);
    CloseHandle(own.hEvent);
    EXPECT_EQ(waiting.ClosePort(), 1);
}

// Frames written at random moments onto a quiet line, where the reader
// waits a minute at a time, each reach a host waiting for it promptly and
// whole.
TEST_F(WaitingReaderWineTest, FramesReachTheHostAsTheyArrive) {
    PortProbe port;
    StartWaiting(port);
    std::mt19937 random(5);
    unsigned char buffer[1024];
    for (uint32_t n = 0; n < 20; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        std::this_thread::sleep_for(milliseconds(random() % 40));
        const Bytes frame = LineFrame(12 + random() % 300, n);
        const Clock::time_point sent = Clock::now();
        device.Send(frame);
        ASSERT_EQ(QelUart_WaitForFrame(&port, 5000), QEL_WAIT_FRAME);
        EXPECT_LT(Clock::now() - sent, kPromptly);
        const unsigned short got = port.ReadPortData(buffer, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, buffer + got), frame);
    }
    EXPECT_EQ(port.ClosePort(), 1);
}

// ClosePort on a reader in its wait on a quiet line ends that wait at once
// and collects the reader, start after start.
TEST_F(WaitingReaderWineTest, ClosePortEndsTheWaitOfAnIdleReaderAtOnce) {
    PortProbe port;
    ASSERT_EQ(QelUart_SetWakeOnInput(&port, 1), 1);
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE("start " + std::to_string(cycle));
        ASSERT_EQ(port.OpenPort(kPort), 1);
        std::this_thread::sleep_for(milliseconds(150));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_LT(Clock::now() - start, kPromptly);
        EXPECT_EQ(port.ReadThread(), nullptr);
        EXPECT_EQ(port.IsOpen(), 0);
    }
}

// Sends made while the reader waits on a quiet line go out at once beside
// its read, and the device gets each one.
TEST_F(WaitingReaderWineTest, ASendIsNotHeldBehindTheReadersWait) {
    PortProbe port;
    StartWaiting(port);
    std::mt19937 random(9);
    for (uint32_t n = 0; n < 20; ++n) {
        SCOPED_TRACE("send " + std::to_string(n));
        std::this_thread::sleep_for(milliseconds(random() % 30));
        Bytes frame = LineFrame(12 + random() % 200, n);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(port.WritePortData(frame.data(), static_cast<unsigned long>(frame.size())),
                  frame.size());
        EXPECT_LT(Clock::now() - start, kPromptly);
        EXPECT_EQ(device.ReceiveExactly(frame.size(), milliseconds(2000)), frame);
    }
    EXPECT_EQ(port.ClosePort(), 1);
}

}  // namespace
