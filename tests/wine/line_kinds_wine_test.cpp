// The two kinds of line behind the Win32 backend's line interface, under
// Wine: a COM port keeps the real kernel32 handle, which a host derived
// from CQel_Uart may hand to kernel32 itself, while a network line's handle
// is the library's own, which kernel32 does not take; each call finds its
// line's kind from the handle, a closed or made-up handle is refused, and a
// close or a cancel on another thread ends a network line's wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <qel_uart/qel_uart_ext.h>

#include "loopback_server.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/line_failure.h"
#include "platform/win32/comm.h"
#include "pty_device.h"

QEL_KERNEL_API DWORD QEL_WINAPI GetLastError();

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const int kPort = 11;
const milliseconds kSlack(2000);
const DWORD kInvalidHandle = 6;  // ERROR_INVALID_HANDLE

milliseconds Since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// The handle a host derived from CQel_Uart sees.
struct HandleProbe : CQel_Uart {
    HANDLE Handle() const { return m_hPort; }
};

TEST(LineKindsWineTest, AComPortsHandleIsKernel32sAndANetworkLinesIsNot) {
    PtyDevice device(kPort);
    HandleProbe com;
    ASSERT_EQ(com.OpenPort(kPort), 1);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(com.Handle(), &dcb)) << "kernel32 takes a COM port's handle";
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(com.ClosePort(), 1);

    LoopbackServer server;
    HandleProbe net;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(server.Port());
    ASSERT_EQ(QelUart_OpenPortPathAt(&net, url.c_str(), 9600, 8, 0, 0, 0), 1);
    ASSERT_NE(net.Handle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetCommState(net.Handle(), &dcb)) << "a network line's handle is no kernel32 handle";
    QelLineSettings held{};
    EXPECT_TRUE(QelLineGetSettings(net.Handle(), &held));
    EXPECT_EQ(held.rate, 9600u);
    EXPECT_EQ(net.ClosePort(), 1);
}

// A network line opened through the line interface itself.
class NetLineHandle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string url = "tcp://127.0.0.1:" + std::to_string(server_.Port());
        line_ = QelLineOpen(url.c_str());
        ASSERT_NE(line_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(server_.Accept(milliseconds(5000)));
        ASSERT_TRUE(QelLineSetWaits(line_, 20000, 0));
    }
    void TearDown() override {
        if (line_ != INVALID_HANDLE_VALUE) QelLineClose(line_);
    }

    // Reads on a thread of its own; the result and how long it took.
    struct Read {
        std::atomic<bool> started{false};
        BOOL ok = 1;
        DWORD code = 0;
        // The reason, asked on the reading thread, whose it is.
        char reason[kQelReasonSize] = "";
        milliseconds took{0};
        std::thread thread;
    };
    void StartRead(Read& read) {
        read.thread = std::thread([this, &read] {
            unsigned char buffer[16];
            DWORD got = 0;
            const auto start = steady_clock::now();
            read.started = true;
            read.ok = QelLineRead(line_, buffer, sizeof buffer, &got);
            read.code = GetLastError();
            read.took = Since(start);
            QelLineFailure(kQelLineRead, "tcp://127.0.0.1", read.reason, sizeof read.reason);
        });
        while (!read.started) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(150));
    }

    LoopbackServer server_;
    HANDLE line_ = INVALID_HANDLE_VALUE;
};

TEST_F(NetLineHandle, ACloseOnAnotherThreadEndsTheWaitingReadAndLaterCallsAreRefused) {
    Read read;
    StartRead(read);
    EXPECT_TRUE(QelLineClose(line_));
    read.thread.join();
    EXPECT_FALSE(read.ok);
    EXPECT_LT(read.took, milliseconds(150) + kSlack);

    unsigned char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(QelLineRead(line_, &byte, 1, &count));
    EXPECT_EQ(GetLastError(), kInvalidHandle);
    EXPECT_FALSE(QelLineWrite(line_, &byte, 1, &count));
    EXPECT_FALSE(QelLineAnswers(line_));
    EXPECT_FALSE(QelLineClose(line_)) << "a second close is refused";
    line_ = INVALID_HANDLE_VALUE;
}

TEST_F(NetLineHandle, ACancelEndsTheWaitingReadWithItsReason) {
    Read read;
    StartRead(read);
    EXPECT_TRUE(QelLineCancel(line_, nullptr));
    read.thread.join();
    EXPECT_FALSE(read.ok);
    EXPECT_LT(read.took, milliseconds(150) + kSlack);
    EXPECT_EQ(read.code, 995u);  // ERROR_OPERATION_ABORTED
    EXPECT_STREQ(read.reason, "the call was cancelled");
    // The line reads on after the cancel.
    ASSERT_TRUE(server_.Send({0x42}));
    unsigned char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(QelLineRead(line_, &byte, 1, &got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x42);
}

// An open on a thread of its own, the reason asked on that thread.
struct OpenCall {
    std::string url;
    HANDLE line = INVALID_HANDLE_VALUE;
    char reason[kQelReasonSize] = "";
};

unsigned long QEL_WINAPI OpenOnThread(void* parameter) {
    auto* call = static_cast<OpenCall*>(parameter);
    call->line = QelLineOpen(call->url.c_str());
    if (call->line == INVALID_HANDLE_VALUE) {
        QelLineFailure(kQelLineOpen, call->url.c_str(), call->reason, sizeof call->reason);
    }
    return 0;
}

// A reader that connects again opens on its own thread, with no handle to
// cancel yet: the cancel of its thread (as ClosePort sends it) ends the
// open at once, here one waiting for a server that never answers the
// Telnet agreement (2 s).
TEST(LineKindsWineTest, ACancelOfTheOpeningThreadEndsANetworkOpenAtOnce) {
    LoopbackServer silent;
    OpenCall call;
    call.url = "rfc2217://127.0.0.1:" + std::to_string(silent.Port());
    const auto start = steady_clock::now();
    HANDLE thread = CreateThread(nullptr, 0, OpenOnThread, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::this_thread::sleep_for(milliseconds(300));
    const auto cancelled = steady_clock::now();
    EXPECT_TRUE(QelLineCancel(INVALID_HANDLE_VALUE, thread));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    const milliseconds took = Since(cancelled);
    CloseHandle(thread);
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_LT(Since(start), milliseconds(2000)) << "the open ran its bound";
    EXPECT_EQ(call.line, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(call.reason, "the open was cancelled");
    if (call.line != INVALID_HANDLE_VALUE) QelLineClose(call.line);
}

// Values that are no open network line's handle are refused.
TEST(LineKindsWineTest, HandlesOfNoOpenLineAreRefused) {
    const HANDLE forged[] = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7E510001u)),
                             reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7E510005u)),
                             reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7E510003u))};
    for (HANDLE h : forged) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(h));
        unsigned char byte = 0;
        DWORD count = 0;
        EXPECT_FALSE(QelLineRead(h, &byte, 1, &count));
        QelLineSettings held{};
        EXPECT_FALSE(QelLineGetSettings(h, &held));
        EXPECT_FALSE(QelLineClose(h));
    }
}

}  // namespace
