// A device that stops reading its line (a stalled adapter, flow control held
// at the far end): sends end within the line's write bound with the bytes
// written so far, and stopping the port, resends into the full line going on
// meanwhile, returns within the stop bound. The same on a pseudo-terminal and,
// under Wine, through a COM port; with the reader polling and waiting for
// input (in the DLL an overlapped line, whose writes wait on their own
// events and whose stop cancels the reader's write alone).
#include <gtest/gtest.h>
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "pty_device.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const int kPort = 6;
// Generous: the write bound is about 200 ms at the port's 115200 bit/s, the
// stop bound about a second; a loaded machine stretches both.
const long long kSendSlackMs = 3000;
const long long kStopSlackMs = 3000;

// Fresh sends of 1000-byte frames until the line takes no more: the send
// that writes less than its frame. Each returns within the bound.
bool FillTheLine(CQel_Uart& port) {
    Bytes frame = LineFrame(1000, 0x41);
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < deadline) {
        const auto start = steady_clock::now();
        const unsigned short written = port.WritePortData(frame.data(), 1000);
        const long long took = MsSince(start);
        EXPECT_LT(took, kSendSlackMs) << "a send into a line that stopped draining (ms)";
        if (took >= kSendSlackMs) return false;
        if (written < 1000) return true;
    }
    return false;
}

TEST(StalledLineTest, SendsAndTheStopReturnWithinTheirBoundsWhileResendsFillTheLine) {
    for (int wake : {0, 1}) {
        for (const std::string stop : {"ClosePort", "destructor"}) {
            SCOPED_TRACE(stop + (wake ? ", reader waiting for input" : ", reader polling"));
            PtyDevice device(kPort);
            auto port = std::make_unique<CQel_Uart>();
            ASSERT_EQ(QelUart_SetWakeOnInput(port.get(), wake), 1);
            ASSERT_EQ(port->OpenPort(kPort), 1);
            ASSERT_EQ(port->IsOpen(), 1);
            ASSERT_TRUE(FillTheLine(*port));

            // A last fresh send, so that resend requests are served again; then
            // bytes that cannot begin a frame make the reader ask for it, and its
            // writes wait on the full line.
            Bytes frame = LineFrame(600, 0x42);
            port->WritePortData(frame.data(), 600);
            device.Send({0x01});
            std::this_thread::sleep_for(milliseconds(60));
            device.Send({0x02});

            const auto start = steady_clock::now();
            if (stop == "ClosePort") {
                EXPECT_EQ(port->ClosePort(), 1);
                EXPECT_EQ(port->IsOpen(), 0);
            }
            port.reset();
            const long long took = MsSince(start);
            EXPECT_LT(took, kStopSlackMs) << "ms";
            std::printf("%s returned after %lld ms with the line full (%s)\n", stop.c_str(), took,
                        wake ? "waiting reader" : "polling reader");
        }
    }
}

}  // namespace
