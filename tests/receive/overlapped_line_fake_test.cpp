// A COM port opened overlapped for a reader that waits for input, on the
// scripted fake: the exact kernel32 calls of its open, reads, writes,
// cancels and close, the failures of each, and the reader and ClosePort on
// such a line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_test.h"
#include "line_frames.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/line_failure.h"
#include "platform/reader_wait.h"
#include "receiver_probe.h"
#include "wait_for.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

const char kCom5[] = "\\\\.\\COM5";
const DWORD kOverlappedAttributes = 0x40000080u;  // FILE_FLAG_OVERLAPPED, normal attributes

class OverlappedLineTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort(kCom5);
        fake().OverlappedLines(true);
    }

    // A line opened for a waiting reader, its waits set, the calls recorded
    // from then on reported by Since.
    HANDLE OpenWaiting(DWORD firstByteMs, DWORD writeMs) {
        HANDLE line = QelLineOpenForReader(kCom5, 1);
        EXPECT_NE(line, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(QelLineSetWaits(line, firstByteMs, writeMs));
        Mark();
        return line;
    }
    void Mark() { mark_ = fake().Calls().size(); }
    std::vector<Call> Since() const {
        std::vector<Call> all = qel_fake::Fake().Calls();
        return std::vector<Call>(all.begin() + static_cast<long>(mark_), all.end());
    }
    static std::vector<Op> OpsOf(const std::vector<Call>& calls) {
        std::vector<Op> ops;
        for (const Call& call : calls) ops.push_back(call.op);
        return ops;
    }
    std::vector<Op> OpsSince() const { return OpsOf(Since()); }

    // What a read on another thread returned.
    struct Read {
        HANDLE line = nullptr;
        BOOL ok = 0;
        DWORD got = 0;
        DWORD error = 0;
        unsigned char bytes[64] = {};
    };
    static unsigned long QEL_WINAPI ReadOnce(void* context) {
        Read* read = static_cast<Read*>(context);
        read->ok = QelLineRead(read->line, read->bytes, sizeof read->bytes, &read->got);
        if (!read->ok) read->error = QelLineFailure(kQelLineRead, "", nullptr, 0);
        return 0;
    }
    // Starts a read on a thread of the fake's, and waits until it is under way.
    HANDLE StartRead(Read* read) {
        HANDLE thread = CreateThread(nullptr, 0, &OverlappedLineTest::ReadOnce, read, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        EXPECT_TRUE(WaitFor([&] { return fake().CallsUnderWay() == 1; }));
        return thread;
    }

private:
    size_t mark_ = 0;
};

// Only a line for a waiting reader, where overlapped lines are allowed, is
// opened overlapped; its record brings four events and its read time-outs
// are set to none. Its reads may wait a minute; every other line keeps the
// platform's longest wait. Closing it releases the events and the record.
TEST_F(OverlappedLineTest, OnlyAWaitingReadersLineIsOpenedOverlapped) {
    struct Case {
        bool allowed;
        int readerWaits;
        bool overlapped;
    };
    for (const Case& c : {Case{true, 1, true}, Case{true, 0, false}, Case{false, 1, false},
                          Case{false, 0, false}}) {
        SCOPED_TRACE(std::string(c.allowed ? "allowed" : "not allowed") +
                     (c.readerWaits ? ", waiting reader" : ", polling reader"));
        fake().OverlappedLines(c.allowed);
        fake().LongestInputWait(10);
        Mark();
        HANDLE line = QelLineOpenForReader(kCom5, c.readerWaits);
        ASSERT_NE(line, INVALID_HANDLE_VALUE);
        const std::vector<Call> open = Since();
        std::vector<Op> expected = {Op::CreateFileA};
        if (c.overlapped) {
            expected = {Op::Alloc,       Op::CreateEventA, Op::CreateEventA, Op::CreateEventA,
                        Op::CreateEventA, Op::CreateFileA, Op::SetCommTimeouts};
        }
        ASSERT_EQ(OpsOf(open), expected);
        const Call& create = open[c.overlapped ? 5 : 0];
        EXPECT_EQ(create.attributes, c.overlapped ? kOverlappedAttributes : 0x80u);
        EXPECT_EQ(create.access, 0xC0000000u);
        EXPECT_EQ(create.shareMode, 0u);
        if (c.overlapped) {
            const COMMTIMEOUTS& none = open[6].timeouts;
            EXPECT_EQ(none.ReadIntervalTimeout + none.ReadTotalTimeoutMultiplier +
                          none.ReadTotalTimeoutConstant + none.WriteTotalTimeoutConstant,
                      0u);
        }
        EXPECT_EQ(QelLineLongestInputWait(line), c.overlapped ? 60000u : 10u);
        Mark();
        EXPECT_TRUE(QelLineClose(line));
        EXPECT_EQ(Since().front().op, Op::CloseHandle);
        EXPECT_EQ(Since().front().handle, line);
        EXPECT_EQ(fake().OpenHandles(), 0);
        EXPECT_EQ(fake().LiveBlocks(), 0);
    }
}

// A read waits for its first byte with a read of one byte; once it comes,
// the bytes behind it that ClearCommError counts are read at once. The
// wait is the file's own, on the read's event, as long as the first-byte
// wait; the driver's read time-outs are never given again.
TEST_F(OverlappedLineTest, AReadWaitsForItsFirstByteThenTakesWhatArrivedBehindIt) {
    HANDLE line = OpenWaiting(5000, 198);
    const Bytes chunk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    fake().FreezeClock();
    const DWORD before = GetTickCount();
    fake().QueueRead(chunk, 30);
    unsigned char buffer[4096];
    DWORD got = 0;
    ASSERT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
    EXPECT_EQ(Bytes(buffer, buffer + got), chunk);
    EXPECT_EQ(GetTickCount() - before, 30u);
    const std::vector<Call> calls = Since();
    ASSERT_EQ(OpsOf(calls), (std::vector<Op>{Op::ReadFile, Op::WaitForSingleObject,
                                             Op::GetOverlappedResult, Op::ClearCommError,
                                             Op::ReadFile, Op::GetOverlappedResult}));
    EXPECT_EQ(calls[0].bytesAsked, 1u);
    EXPECT_TRUE(calls[0].pending);
    EXPECT_NE(calls[0].overlapped, nullptr);
    EXPECT_EQ(calls[1].milliseconds, 5000u);
    EXPECT_EQ(calls[1].handle, calls[0].overlapped->hEvent);
    EXPECT_EQ(calls[4].bytesAsked, 9u);
    EXPECT_TRUE(calls[4].ok);

    // Bytes already there: the first read completes at once, nothing waits.
    fake().QueueRead({0x7E, 0x01, 0x02});
    Mark();
    ASSERT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(OpsSince(), (std::vector<Op>{Op::ReadFile, Op::GetOverlappedResult, Op::ClearCommError,
                                           Op::ReadFile, Op::GetOverlappedResult}));

    // A new first-byte wait changes no time-out of the driver's; a new write
    // bound does.
    Mark();
    EXPECT_TRUE(QelLineSetWaits(line, 19, 198));
    EXPECT_TRUE(QelLineSetWaits(line, 60000, 198));
    EXPECT_TRUE(Since().empty());
    EXPECT_TRUE(QelLineSetWaits(line, 60000, 250));
    ASSERT_EQ(OpsSince(), std::vector<Op>{Op::SetCommTimeouts});
    EXPECT_EQ(Since()[0].timeouts.WriteTotalTimeoutConstant, 250u);
    EXPECT_EQ(Since()[0].timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_TRUE(QelLineClose(line));
}

// A wait that runs out, for a line silent throughout or for bytes that
// come later than the wait, is cancelled on its own OVERLAPPED and returns
// nothing, successfully; bytes that come later are the next read's. A wait
// of 0 is a read that returns at once.
TEST_F(OverlappedLineTest, AReadWhoseWaitRunsOutIsCancelledAndReturnsNothing) {
    for (DWORD wait : {0u, 19u, 5000u}) {
        SCOPED_TRACE("first-byte wait " + std::to_string(wait));
        HANDLE line = OpenWaiting(wait, 198);
        fake().FreezeClock();
        const DWORD before = GetTickCount();
        fake().QueueRead({}, wait);
        unsigned char buffer[64];
        DWORD got = 99;
        ASSERT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(GetTickCount() - before, wait);
        const std::vector<Call> calls = Since();
        ASSERT_EQ(OpsOf(calls), (std::vector<Op>{Op::ReadFile, Op::WaitForSingleObject,
                                                 Op::CancelIoEx, Op::ResetEvent,
                                                 Op::GetOverlappedResult}));
        EXPECT_EQ(calls[1].milliseconds, wait);
        EXPECT_EQ(calls[2].overlapped, calls[0].overlapped);
        EXPECT_TRUE(calls[2].ok);
        EXPECT_EQ(calls[3].handle, calls[0].overlapped->hEvent);  // the cancel's end awaited
        EXPECT_EQ(calls[4].error, 995u);  // ERROR_OPERATION_ABORTED: the read's own end

        // Bytes 40 ms after a wait that ends sooner: that wait returns none,
        // the next, longer one, the bytes.
        if (wait == 19) {
            fake().QueueRead({0x7E, 0x00}, 40);
            ASSERT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
            EXPECT_EQ(got, 0u);
            ASSERT_TRUE(QelLineSetWaits(line, 5000, 198));
            ASSERT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
            EXPECT_EQ(got, 2u);
            EXPECT_EQ(GetTickCount() - before, 19u + 40u);
        }
        EXPECT_TRUE(QelLineClose(line));
        fake().Reset();
        fake().AddPort(kCom5);
        fake().OverlappedLines(true);
    }
}

// ClosePort's cancel of the reader thread ends its wait, however long, at
// once: CancelIoEx on that thread's read, and no cancel of synchronous I/O;
// the read fails with ERROR_OPERATION_ABORTED. A cancel for a thread in no
// call on the line ends nothing.
TEST_F(OverlappedLineTest, ACancelOfTheReadingThreadEndsItsWaitAndFailsTheRead) {
    HANDLE line = OpenWaiting(60000, 198);
    Read read;
    read.line = line;
    HANDLE thread = StartRead(&read);
    HANDLE other = CreateThread(nullptr, 0, [](void*) -> unsigned long { return 0; }, nullptr, 0,
                                nullptr);
    ASSERT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(QelLineCancel(line, other), 0);
    EXPECT_EQ(fake().CallsUnderWay(), 1);

    const auto start = std::chrono::steady_clock::now();
    Mark();
    EXPECT_EQ(QelLineCancel(line, thread), 1);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, 995u);
    EXPECT_EQ(read.got, 0u);
    EXPECT_EQ(fake().Count(Op::CancelSynchronousIo), 0);
    const std::vector<Call> reads = fake().Calls(Op::ReadFile);
    ASSERT_EQ(reads.size(), 1u);
    const std::vector<Call> cancels = fake().Calls(Op::CancelIoEx);
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(cancels.front().overlapped, reads[0].overlapped);
    EXPECT_EQ(cancels.front().handle, line);
    CloseHandle(thread);
    CloseHandle(other);
    EXPECT_TRUE(QelLineClose(line));
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

// A close on one thread while another waits in a read (a stop that gave up
// on a reader held up elsewhere closes the line all the same): the read
// ends, failed, and the line's record lasts until it has, then goes.
TEST_F(OverlappedLineTest, ACloseBesideAReadUnderWayEndsItAndReleasesTheRecordAfterIt) {
    HANDLE line = OpenWaiting(60000, 198);
    Read read;
    read.line = line;
    HANDLE thread = StartRead(&read);
    EXPECT_TRUE(QelLineClose(line));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.got, 0u);
    EXPECT_EQ(fake().CallsUnderWay(), 0);
    EXPECT_EQ(QelLineLongestInputWait(line), 10u);  // no longer an overlapped line
    CloseHandle(thread);
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

// A write beside a read under way completes at once with its own OVERLAPPED
// and leaves the read waiting; a write into a line that takes nothing ends
// at the write bound and the slack behind it, cancelled, successfully with
// what it moved.
TEST_F(OverlappedLineTest, AWriteRunsBesideAWaitingReadAndEndsAtItsBound) {
    HANDLE line = OpenWaiting(60000, 198);
    Read read;
    read.line = line;
    HANDLE thread = StartRead(&read);
    const Bytes frame = LineFrame(20, 7);
    DWORD written = 0;
    Mark();
    ASSERT_TRUE(QelLineWrite(line, frame.data(), static_cast<DWORD>(frame.size()), &written));
    EXPECT_EQ(written, frame.size());
    std::vector<Call> calls = Since();
    ASSERT_EQ(OpsOf(calls), (std::vector<Op>{Op::WriteFile, Op::GetOverlappedResult}));
    EXPECT_TRUE(calls[0].ok);
    EXPECT_EQ(calls[0].bytes, frame);
    EXPECT_NE(calls[0].overlapped, fake().Calls(Op::ReadFile).front().overlapped);
    EXPECT_EQ(fake().CallsUnderWay(), 1);  // the read waits on

    fake().HoldWrites(true);
    fake().FreezeClock();
    const DWORD before = GetTickCount();
    Mark();
    ASSERT_TRUE(QelLineWrite(line, frame.data(), static_cast<DWORD>(frame.size()), &written));
    EXPECT_EQ(written, 0u);
    calls = Since();
    ASSERT_EQ(OpsOf(calls), (std::vector<Op>{Op::WriteFile, Op::WaitForSingleObject, Op::CancelIoEx,
                                             Op::ResetEvent, Op::GetOverlappedResult}));
    EXPECT_TRUE(calls[0].pending);
    EXPECT_EQ(calls[1].milliseconds, 198u + 100u);
    EXPECT_EQ(calls[2].overlapped, calls[0].overlapped);
    EXPECT_EQ(GetTickCount() - before, 298u);
    EXPECT_EQ(fake().CallsUnderWay(), 1);  // the read still waits
    fake().HoldWrites(false);

    EXPECT_EQ(QelLineCancel(line, thread), 1);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(QelLineClose(line));
}

// What each call that fails does to the read, write, probe or open that
// makes it: the line call fails with a reason and holds nothing; where the
// failure is of a step behind the first byte, the byte is still returned;
// a wait that fails is a wait that ran out, and the bytes stay for the next
// read. Nothing of the chunk but what was returned or lost with a failed
// result is taken.
TEST_F(OverlappedLineTest, EachFailingCallFailsItsLineCallOrIsLivedWith) {
    struct Case {
        const char* what;
        Op op;
        int skip;
        BOOL ok;
        DWORD got;
    };
    const std::vector<Case> reads = {
        {"the first read", Op::ReadFile, 0, 0, 0},
        {"the read behind the first byte", Op::ReadFile, 1, 1, 1},
        {"the first result", Op::GetOverlappedResult, 0, 0, 0},
        {"the count of bytes behind it", Op::ClearCommError, 0, 1, 1},
        {"the wait for the first byte", Op::WaitForSingleObject, 0, 1, 0},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.what);
        HANDLE line = OpenWaiting(5000, 198);
        fake().QueueRead({1, 2, 3}, 10);
        fake().Fail(c.op, c.skip);
        unsigned char buffer[64];
        DWORD got = 99;
        EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &got), c.ok);
        EXPECT_EQ(got, c.got);
        if (!c.ok) {
            EXPECT_NE(QelLineFailure(kQelLineRead, "", nullptr, 0), 0u);
        }
        EXPECT_EQ(fake().PendingReads(), 1u);
        EXPECT_EQ(fake().CallsUnderWay(), 0);
        EXPECT_TRUE(QelLineClose(line));
        EXPECT_EQ(fake().OpenHandles(), 0);
        EXPECT_EQ(fake().LiveBlocks(), 0);
        fake().Reset();
        fake().AddPort(kCom5);
        fake().OverlappedLines(true);
    }

    // A write that fails; a probe whose read fails; a write bound refused; a
    // close refused.
    HANDLE line = OpenWaiting(5000, 198);
    fake().Fail(Op::WriteFile);
    DWORD written = 99;
    const unsigned char byte = 0x7E;
    EXPECT_FALSE(QelLineWrite(line, &byte, 1, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(QelLineAnswers(line));
    fake().Fail(Op::ReadFile);
    EXPECT_FALSE(QelLineAnswers(line));
    fake().Fail(Op::SetCommTimeouts);
    EXPECT_FALSE(QelLineSetWaits(line, 5000, 300));
    // A close that fails keeps the line, still overlapped, and its record.
    fake().Fail(Op::CloseHandle);
    EXPECT_FALSE(QelLineClose(line));
    EXPECT_EQ(QelLineLongestInputWait(line), 60000u);
    fake().QueueRead({9});
    unsigned char left[8];
    DWORD got = 0;
    EXPECT_TRUE(QelLineRead(line, left, sizeof left, &got));
    EXPECT_EQ(got, 1u);
    EXPECT_TRUE(QelLineClose(line));
    EXPECT_EQ(fake().OpenHandles(), 0);

    // An open without memory or events for the record opens the line as
    // before; one that fails leaves nothing behind and keeps its reason.
    for (Op op : {Op::Alloc, Op::CreateEventA}) {
        fake().Fail(op, op == Op::CreateEventA ? 2 : 0);
        HANDLE plain = QelLineOpenForReader(kCom5, 1);
        ASSERT_NE(plain, INVALID_HANDLE_VALUE);
        EXPECT_EQ(fake().Calls(Op::CreateFileA).back().attributes, 0x80u);
        EXPECT_EQ(QelLineLongestInputWait(plain), 10u);
        EXPECT_TRUE(QelLineClose(plain));
        EXPECT_EQ(fake().OpenHandles(), 0);
        EXPECT_EQ(fake().LiveBlocks(), 0);
    }
    fake().Fail(Op::CreateFileA);
    EXPECT_EQ(QelLineOpenForReader(kCom5, 1), INVALID_HANDLE_VALUE);
    EXPECT_NE(QelLineFailure(kQelLineOpen, kCom5, nullptr, 0), 0u);
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

// A cancel that the driver never completes: the read fails once its bound
// has passed, and the call's record, which the system may still write
// into, is never released, not even by the close.
TEST_F(OverlappedLineTest, ACallWhoseCancelNeverCompletesKeepsItsRecord) {
    HANDLE line = OpenWaiting(19, 198);
    fake().QueueRead({}, 19);
    fake().Fail(Op::CancelIoEx);
    unsigned char buffer[64];
    DWORD got = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(QelLineRead(line, buffer, sizeof buffer, &got));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fake().CallsUnderWay(), 1);
    // The line still reads on its other records.
    fake().QueueRead({5, 6});
    EXPECT_TRUE(QelLineRead(line, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_TRUE(QelLineClose(line));
    EXPECT_EQ(fake().LiveBlocks(), 1);
}

class OverlappedReaderTest : public OverlappedLineTest {
protected:
    void SetUp() override {
        OverlappedLineTest::SetUp();
        fake().WakeOnInputByDefault(true);
        fake().AddPort("\\\\.\\COM3");
    }
    void TearDown() override {
        port_.reset();
        OverlappedLineTest::TearDown();
    }
    std::unique_ptr<ReceiverProbe> port_;
};

// The waiting reader on an overlapped line: frames are queued as their
// reads return, an idle line is waited on for a minute at a time, and the
// driver's time-outs are set once, for the write bound alone.
TEST_F(OverlappedReaderTest, AWaitingReaderQueuesFramesAndWaitsAMinuteOnAnIdleLine) {
    fake().StopWhenReadsDone(true);
    port_ = std::make_unique<ReceiverProbe>();
    char path[] = "\\\\.\\COM5";
    ASSERT_EQ(port_->Open(path), 1);
    const Bytes f1 = LineFrame(40, 1);
    const Bytes f2 = LineFrame(300, 2);
    fake().QueueRead({}, 100);
    fake().QueueRead(f1, 5);
    fake().QueueRead({}, 60000);
    fake().QueueRead(f2, 250);
    const size_t from = fake().Calls().size();
    EXPECT_EQ(CQel_Uart::ReadData_Thread(port_.get()), 0xFFFFFFFFu);
    EXPECT_EQ(port_->TakeAll(), (std::vector<Bytes>{f1, f2}));

    std::vector<DWORD> waits;  // the waits for a first byte
    const std::vector<Call> calls = fake().Calls();
    std::vector<const OVERLAPPED*> reads;
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].op == Op::ReadFile && calls[i].pending) reads.push_back(calls[i].overlapped);
        if (calls[i].op == Op::WaitForSingleObject && !reads.empty() &&
            calls[i].handle == reads.back()->hEvent && calls[i].milliseconds != 250) {
            waits.push_back(calls[i].milliseconds);
        }
    }
    // The hold at the start, then a minute while nothing is held; the last
    // wait is the one the end of the script leaves.
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(waits[0], 19u);
    EXPECT_EQ(waits[1], 60000u);
    EXPECT_EQ(waits[2], 60000u);
    EXPECT_EQ(fake().Count(Op::Sleep), 0);
    int timeouts = 0;
    for (size_t i = from; i < calls.size(); ++i) timeouts += calls[i].op == Op::SetCommTimeouts;
    EXPECT_EQ(timeouts, 1);
}

// ClosePort on a reader that waits on an idle line for a minute: the read
// is cancelled at once, through CancelIoEx, and the stop well within its
// bound; a send made while the reader waits goes out at once beside it.
TEST_F(OverlappedReaderTest, ASendGoesOutBesideTheWaitingReaderAndClosePortEndsTheWait) {
    port_ = std::make_unique<ReceiverProbe>();
    port_->OpenPort(3);
    ASSERT_EQ(fake().Calls(Op::CreateFileA).back().attributes, kOverlappedAttributes);
    ASSERT_TRUE(WaitFor([&] { return fake().CallsUnderWay() == 1; }));
    unsigned char frame[] = {1, 2, 3, 4, 5};
    const size_t writesBefore = fake().Writes().size();
    EXPECT_EQ(port_->WritePortData(frame, sizeof frame), sizeof frame);
    ASSERT_EQ(fake().Writes().size(), writesBefore + 1);
    EXPECT_EQ(fake().Writes().back(), Bytes(frame, frame + sizeof frame));
    EXPECT_EQ(fake().CallsUnderWay(), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_->ClosePort(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(port_->ReaderDone(), 1);
    EXPECT_GE(fake().Count(Op::CancelIoEx), 1);
    EXPECT_EQ(fake().Count(Op::CancelSynchronousIo), 0);
    port_.reset();
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

// A driver that ignores every cancel: the reader's wait of a minute still
// ends at ClosePort's first cancel, which sets the call's event; the read
// is given its bound to complete, fails, and the reader leaves in time for
// the stop to collect it. The record the system might still write into is
// kept past the close.
TEST_F(OverlappedReaderTest, ClosePortEndsTheWaitEvenWhereTheDriverIgnoresTheCancel) {
    port_ = std::make_unique<ReceiverProbe>();
    port_->OpenPort(3);
    ASSERT_TRUE(WaitFor([&] { return fake().CallsUnderWay() == 1; }));
    fake().Fail(Op::CancelIoEx, 0, -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_->ClosePort(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));  // the read's cancel bound, waited out
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(port_->ReaderDone(), 1);
    EXPECT_EQ(port_->ReadThread(), nullptr);
    EXPECT_EQ(fake().CallsUnderWay(), 0);  // the close ended it
    port_.reset();
    EXPECT_EQ(fake().LiveBlocks(), 1);
}

}  // namespace
