// OpenPort, ClosePort and the destruction of a started object, on the
// scripted fake: the values passed, the stop handshake, and failures a real
// line cannot produce on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_test.h"
#include "receive/frame_assembler.h"
#include "platform/kernel.h"
#include "receiver_probe.h"
#include "wait_for.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

int CountSleeps(DWORD ms) {
    int n = 0;
    for (const Call& call : qel_fake::Fake().Calls(Op::Sleep)) n += call.milliseconds == ms ? 1 : 0;
    return n;
}

class PortStartTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        for (const char* path : {"\\\\.\\COM2", "\\\\.\\COM3", "\\\\.\\COM7"}) fake().AddPort(path);
    }
    void TearDown() override {
        port_.reset();
        FakeTest::TearDown();
    }

    ReceiverProbe& Port() {
        port_ = std::make_unique<ReceiverProbe>();
        return *port_;
    }

    std::unique_ptr<ReceiverProbe> port_;
};

// Index of the first call of `op` from `from` on, or -1.
int IndexOf(const std::vector<Call>& calls, Op op, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].op == op) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(PortStartTest, OpenPortOpensTheLineAt115200With8N2AndStartsTheReader) {
    ReceiverProbe& port = Port();
    fake().QueueRead(LineFrame(20, 1));
    EXPECT_EQ(port.OpenPort(7), 1);
    EXPECT_EQ(port.Started(), 1);
    EXPECT_EQ(port.PortNumber(), 7);
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.Timeout(), 900u);

    std::vector<Call> calls = fake().Calls();
    const int open = IndexOf(calls, Op::CreateFileA);
    ASSERT_GE(open, 0);
    EXPECT_EQ(calls[open].text, "\\\\.\\COM7");
    const int state = IndexOf(calls, Op::SetCommState);
    ASSERT_GT(state, open);
    EXPECT_EQ(calls[state].dcb.BaudRate, 115200u);
    EXPECT_EQ(calls[state].dcb.ByteSize, 8);
    EXPECT_EQ(calls[state].dcb.Parity, NOPARITY);
    EXPECT_EQ(calls[state].dcb.StopBits, TWOSTOPBITS);
    // The stop event is reset before the reader starts.
    const int reset = IndexOf(calls, Op::ResetEvent);
    const int thread = IndexOf(calls, Op::CreateThread);
    ASSERT_GT(reset, state);
    ASSERT_GT(thread, reset);
    EXPECT_EQ(calls[reset].handle, port.StopEvent());
    EXPECT_EQ(calls[thread].stackSize, 0u);      // default stack
    EXPECT_EQ(calls[thread].creationFlags, 0u);  // runs at once
    EXPECT_EQ(port.ReadThread(), calls[thread].handle);

    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_STREQ(port.PortName(), "\\\\.\\COM7");
    // The queued frame was among the discarded ones.
    EXPECT_EQ(port.ReadyCount(), 0);
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
    // Its handle is released; only the stop event is left.
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_EQ(fake().OpenHandles(), 1);
    EXPECT_EQ(fake().HeldLocks(), 0);
}

TEST_F(PortStartTest, ClosePortOnAStoppedObjectDoesNothing) {
    ReceiverProbe& port = Port();
    const size_t calls = fake().Calls().size();
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(fake().Calls().size(), calls);

    port.OpenPort(3);
    EXPECT_EQ(port.ClosePort(), 1);
    const size_t after = fake().Calls().size();
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(fake().Calls().size(), after);
}

// A reader held up inside its pass by code of the host's own (here: an
// override of WritePortData that waits) is not waited for past the bound, nor
// ended by force: ClosePort returns, the port cannot start again until the
// reader has ended, and the next ClosePort collects it.
TEST_F(PortStartTest, ClosePortDoesNotWaitPastItsBoundForAReaderHeldUpInItsPass) {
    ReceiverProbe& port = Port();
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    std::atomic<bool> inResend{false};
    std::atomic<bool> resendReturned{false};
    port.onResend = [&] {
        inResend = true;
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return release; });
        resendReturned = true;
    };
    fake().QueueRead({}, 100);  // quiet first: the frame begins in step
    fake().QueueRead(LineFrame(20, 1));
    fake().QueueRead({0x01});
    port.OpenPort(3);
    ASSERT_TRUE(WaitFor([&] { return inResend.load(); }));
    ASSERT_EQ(port.ReadyCount(), 1);

    // The bound is measured on the clock: once ClosePort has begun to cancel
    // what the reader waits in, the clock jumps past the bound.
    std::thread clock([&] {
        WaitFor([&] { return fake().Count(Op::CancelSynchronousIo) > 0; });
        fake().AdvanceClock(10000);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    clock.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(resendReturned);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_NE(port.ReadThread(), nullptr);
    EXPECT_EQ(fake().HeldLocks(), 0);
    // The queued frame was discarded; the pool is whole.
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);

    // Not while the old reader runs: it would share the pool with a new one.
    EXPECT_EQ(port.OpenPort(3), 1);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(fake().Count(Op::CreateThread), 1);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cond.notify_all();
    }
    EXPECT_TRUE(WaitFor([&] { return port.ReaderDone() == 1; }));
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_TRUE(resendReturned);
    EXPECT_EQ(fake().OpenHandles(), 1);
    EXPECT_EQ(fake().HeldLocks(), 0);

    // Now it starts again.
    fake().QueueRead(LineFrame(24, 2));
    EXPECT_EQ(port.OpenPort(3), 1);
    EXPECT_EQ(port.Started(), 1);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
    EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{LineFrame(24, 2)});
    EXPECT_EQ(port.ClosePort(), 1);
}

// A reader that waits in a read or a write of the line (a driver that holds
// the call: a line that stopped draining, a device that vanished) is ended by
// cancelling that call, so ClosePort, Close and the destructor return at once
// and no thread is left on the object. What was queued before stays intact.
TEST_F(PortStartTest, StoppingCancelsTheReadOrWriteTheReaderWaitsIn) {
    enum class Hold { Read, Write };
    enum class Stop { ClosePort, Destructor };
    for (Hold hold : {Hold::Read, Hold::Write}) {
        for (Stop stop : {Stop::ClosePort, Stop::Destructor}) {
            SCOPED_TRACE(std::string(hold == Hold::Read ? "read" : "write") + " held, " +
                         (stop == Stop::ClosePort ? "ClosePort" : "destructor"));
            fake().Reset();
            fake().AddPort("\\\\.\\COM3");
            auto port = std::make_unique<ReceiverProbe>();
            char fresh[] = "\x7E fresh frame";
            // 160 frames queued, then (for a held write) bytes that make the
            // reader ask for a resend of the last fresh send.
            for (unsigned n = 0; n < 160; ++n) fake().QueueRead(LineFrame(20 + n % 7, n));
            if (hold == Hold::Write) fake().QueueRead({0x01});
            port->OpenPort(3);
            ASSERT_EQ(port->WritePortData(reinterpret_cast<unsigned char*>(fresh), 12), 12);
            ASSERT_TRUE(WaitFor([&] { return fake().PendingReads() == 0; }));
            ASSERT_TRUE(WaitFor([&] { return port->ReadyCount() == 160; }));
            if (hold == Hold::Read) {
                fake().HoldReads(true);
                ASSERT_TRUE(WaitFor([&] { return fake().HeldReads() == 1; }));
            } else {
                fake().HoldWrites(true);
                fake().QueueRead({0x01});
                ASSERT_TRUE(WaitFor([&] { return fake().HeldWrites() == 1; }));
            }

            const auto start = std::chrono::steady_clock::now();
            if (stop == Stop::ClosePort) {
                EXPECT_EQ(port->ClosePort(), 1);
                EXPECT_EQ(port->ReadThread(), nullptr);
                EXPECT_EQ(port->ReaderDone(), 1);
                // The 100 oldest went; the 60 newest are read out intact.
                std::vector<Bytes> left = port->TakeAll();
                ASSERT_EQ(left.size(), 60u);
                for (unsigned i = 0; i < 60; ++i) {
                    EXPECT_EQ(left[i], LineFrame(20 + (100 + i) % 7, 100 + i));
                }
                EXPECT_EQ(port->FreeCount(), QEL_POOL_NODES);
            }
            port.reset();
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::seconds(1));
            EXPECT_GE(fake().Count(Op::CancelSynchronousIo), 1);
            EXPECT_EQ(fake().HeldReads() + fake().HeldWrites(), 0);
            EXPECT_EQ(fake().HeldLocks(), 0);
            EXPECT_EQ(fake().OpenHandles(), 0);
            EXPECT_EQ(fake().LiveBlocks(), 0);
        }
    }
}

// A reader that waits for input is stopped by cancelling its read at once,
// before the stop waits on the thread at all; a polling reader's read is
// never waited in, and is cancelled only once the reader has not come back
// for a while. Either way the read ends as a failure and the reader ends.
TEST_F(PortStartTest, ClosePortCancelsTheReadOfAReaderWaitingForInputAtOnce) {
    for (bool wake : {true, false}) {
        SCOPED_TRACE(wake ? "waiting for input" : "polling");
        fake().Reset();
        fake().AddPort("\\\\.\\COM3");
        fake().WakeOnInputByDefault(wake);
        fake().HoldReads(true);
        auto port = std::make_unique<ReceiverProbe>();
        port->OpenPort(3);
        ASSERT_TRUE(WaitFor([&] { return fake().HeldReads() == 1; }));
        const HANDLE reader = port->ReadThread();
        const size_t from = fake().Calls().size();
        EXPECT_EQ(port->ClosePort(), 1);
        EXPECT_EQ(port->ReaderDone(), 1);
        EXPECT_EQ(port->ReadThread(), nullptr);

        const std::vector<Call> calls = fake().Calls();
        int cancel = IndexOf(calls, Op::CancelSynchronousIo, from);
        int waitOnThread = -1;
        for (size_t i = from; i < calls.size() && waitOnThread < 0; ++i) {
            if (calls[i].op == Op::WaitForSingleObject && calls[i].handle == reader) {
                waitOnThread = static_cast<int>(i);
            }
        }
        ASSERT_GE(cancel, 0);
        ASSERT_GE(waitOnThread, 0);
        EXPECT_EQ(calls[cancel].handle, reader);
        if (wake) {
            EXPECT_LT(cancel, waitOnThread);
        } else {
            EXPECT_GT(cancel, waitOnThread);
        }
        std::vector<Call> reads = fake().Calls(Op::ReadFile);
        ASSERT_FALSE(reads.empty());
        EXPECT_FALSE(reads.back().ok);
        port.reset();
        EXPECT_EQ(fake().OpenHandles(), 0);
    }
}

// A driver that ignores the cancel: the reader's read never returns. The
// stop still ends within its bound; the reader is not ended by force.
TEST_F(PortStartTest, AReadThatIgnoresTheCancelDoesNotHoldTheStop) {
    ReceiverProbe& port = Port();
    fake().HoldsCancellable(false);
    fake().HoldReads(true);
    port.OpenPort(3);
    ASSERT_TRUE(WaitFor([&] { return fake().HeldReads() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(fake().HeldLocks(), 0);
    fake().HoldReads(false);
    EXPECT_TRUE(WaitFor([&] { return port.ReaderDone() == 1; }));
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(port.ReadThread(), nullptr);
}

// The loader may hold a thread's end (while it runs entry points): once the
// reader has left its loop, ClosePort waits a bounded time for the thread to
// end and then goes on.
TEST_F(PortStartTest, AThreadEndThatIsHeldUpDoesNotHoldTheStop) {
    ReceiverProbe& port = Port();
    fake().QueueRead(LineFrame(20, 1));
    fake().HoldThreadEnds(true);
    port.OpenPort(3);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_EQ(fake().OpenHandles(), 1);
    fake().HoldThreadEnds(false);
}

// An override of WritePortData that stops the port when the reader asks for
// a resend: the stop, made on the reader thread, does not wait for that
// thread, and the reader ends once the override has returned.
TEST_F(PortStartTest, ClosePortOnTheReaderThreadReturnsAndTheReaderEnds) {
    enum class After { ClosePort, Destructor, OpenPort };
    for (After after : {After::ClosePort, After::Destructor, After::OpenPort}) {
        SCOPED_TRACE(static_cast<int>(after));
        fake().Reset();
        fake().AddPort("\\\\.\\COM3");
        auto port = std::make_unique<ReceiverProbe>();
        std::atomic<int> closed{-1};
        port->onResend = [&] {
            if (closed < 0) closed = port->ClosePort();
        };
        fake().QueueRead({}, 100);  // quiet first: the frame begins in step
        fake().QueueRead(LineFrame(20, 1));
        fake().QueueRead({0x01});
        port->OpenPort(3);
        ASSERT_TRUE(WaitFor([&] { return closed >= 0; }));
        EXPECT_EQ(closed, 1);
        ASSERT_TRUE(WaitFor([&] { return port->ReaderDone() == 1; }));
        EXPECT_EQ(port->Started(), 0);
        EXPECT_EQ(port->IsOpen(), 0);
        const auto start = std::chrono::steady_clock::now();
        switch (after) {
            case After::ClosePort:
                EXPECT_EQ(port->ClosePort(), 0);
                EXPECT_EQ(port->ReadThread(), nullptr);
                break;
            case After::Destructor:
                break;
            case After::OpenPort:
                fake().QueueRead(LineFrame(30, 2));
                EXPECT_EQ(port->OpenPort(3), 1);
                EXPECT_EQ(port->Started(), 1);
                ASSERT_TRUE(WaitFor([&] { return port->ReadyCount() == 1; }));
                EXPECT_EQ(port->TakeAll(), std::vector<Bytes>{LineFrame(30, 2)});
                EXPECT_EQ(port->ClosePort(), 1);
                break;
        }
        port.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(fake().OpenHandles(), 0);
        EXPECT_EQ(fake().HeldLocks(), 0);
    }
}

TEST_F(PortStartTest, WithoutAReaderThreadClosePortWaitsForNothing) {
    ReceiverProbe& port = Port();
    fake().Fail(Op::CreateThread);
    EXPECT_EQ(port.OpenPort(3), 1);
    EXPECT_EQ(port.Started(), 1);
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(CountSleeps(10), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(fake().OpenHandles(), 1);
}

TEST_F(PortStartTest, WithoutAStopEventTheReaderEndsAtOnce) {
    fake().Fail(Op::CreateEventA);
    ReceiverProbe& port = Port();
    ASSERT_EQ(port.StopEvent(), nullptr);
    fake().QueueRead(LineFrame(20, 1));
    EXPECT_EQ(port.OpenPort(3), 1);
    EXPECT_TRUE(WaitFor([&] { return port.ReaderDone() == 1; }));
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().Count(Op::ReadFile), 0);
    EXPECT_EQ(fake().OpenHandles(), 0);
}

TEST_F(PortStartTest, WithoutAReadBufferClosePortStillStopsCleanly) {
    ReceiverProbe& port = Port();
    fake().Fail(Op::Alloc);
    EXPECT_EQ(port.OpenPort(3), 1);
    EXPECT_TRUE(WaitFor([&] { return port.ReaderDone() == 1; }));
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().Count(Op::ReadFile), 0);
    EXPECT_EQ(fake().OpenHandles(), 1);
    EXPECT_EQ(fake().LiveBlocks(), 1);
}

TEST_F(PortStartTest, OpenPortOnAStartedObjectChangesNothing) {
    ReceiverProbe& port = Port();
    port.OpenPort(3);
    HANDLE reader = port.ReadThread();
    HANDLE line = port.Line();
    EXPECT_EQ(port.OpenPort(7), 1);
    EXPECT_EQ(port.PortNumber(), 3);
    EXPECT_EQ(port.ReadThread(), reader);
    EXPECT_EQ(port.Line(), line);
    EXPECT_EQ(fake().Count(Op::CreateThread), 1);
    EXPECT_EQ(fake().Count(Op::CreateFileA), 1);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().OpenHandles(), 1);
}

TEST_F(PortStartTest, OpenPortClosesALineTheHostOpenedFirst) {
    ReceiverProbe& port = Port();
    char com2[] = "\\\\.\\COM2";
    ASSERT_EQ(port.Open(com2), 1);
    HANDLE hostLine = port.Line();
    port.OpenPort(3);
    std::vector<Call> calls = fake().Calls();
    const int close = IndexOf(calls, Op::CloseHandle);
    ASSERT_GE(close, 0);
    EXPECT_EQ(calls[close].handle, hostLine);
    const int open = IndexOf(calls, Op::CreateFileA, static_cast<size_t>(close));
    ASSERT_GT(open, close);
    EXPECT_EQ(calls[open].text, "\\\\.\\COM3");
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().OpenHandles(), 1);
}

TEST_F(PortStartTest, ALineThatWillNotCloseIsTheOneTheReaderReads) {
    ReceiverProbe& port = Port();
    char com2[] = "\\\\.\\COM2";
    ASSERT_EQ(port.Open(com2), 1);
    HANDLE hostLine = port.Line();
    fake().QueueRead(LineFrame(20, 1));
    fake().Fail(Op::CloseHandle);
    port.OpenPort(3);
    EXPECT_EQ(port.Line(), hostLine);
    EXPECT_EQ(fake().Count(Op::CreateFileA), 1);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
    for (const Call& call : fake().Calls(Op::ReadFile)) EXPECT_EQ(call.handle, hostLine);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().OpenHandles(), 1);
}

// A restart starts the assembler empty: bytes read before a stop never join
// bytes read after it, neither the next device's frame (which begins with a
// start byte) nor the rest of the frame that was cut (which does not).
TEST_F(PortStartTest, ARestartStartsTheAssemblerEmpty) {
    ReceiverProbe& port = Port();
    const Bytes cut = LineFrame(600, 1);
    const Bytes next = LineFrame(600, 2);
    fake().StopWhenReadsDone(true);
    // One start and stop; returns the frames read before the stop.
    auto session = [&](std::vector<Bytes> chunks) {
        // Each start finds the line quiet for a while before the bytes come.
        fake().QueueRead({}, 100);
        for (Bytes& chunk : chunks) fake().QueueRead(std::move(chunk));
        port.OpenPort(3);
        EXPECT_TRUE(WaitFor([&] { return port.ReaderDone() == 1; }));
        std::vector<Bytes> frames = port.TakeAll();
        EXPECT_EQ(port.ClosePort(), 1);
        return frames;
    };

    EXPECT_EQ(session({Head(cut, 300)}), std::vector<Bytes>{});
    EXPECT_EQ(session({Head(next, 300), Tail(next, 300)}), std::vector<Bytes>{next});
    EXPECT_EQ(port.resends, 0);

    EXPECT_EQ(session({Head(cut, 300)}), std::vector<Bytes>{});
    EXPECT_EQ(session({Tail(cut, 300)}), std::vector<Bytes>{});
    EXPECT_EQ(port.resends, 1);
}

// The base class's destructor stops the reader and closes the line, so the
// reader is gone (its buffer released) before the object's memory is.
TEST_F(PortStartTest, DestroyingAStartedObjectStopsItsReaderAndClosesItsLine) {
    auto* port = new PortProbe();
    port->OpenPort(3);
    ASSERT_TRUE(WaitFor([&] { return fake().Count(Op::ReadFile) > 0; }));
    delete port;
    EXPECT_EQ(fake().LiveBlocks(), 0);
    EXPECT_EQ(fake().OpenHandles(), 0);

    CQel_Uart next;
    next.OpenPort(3);
    EXPECT_EQ(next.IsOpen(), 1);
    EXPECT_EQ(next.ClosePort(), 1);
}

}  // namespace
