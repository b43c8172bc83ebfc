// The reader's pass, its failures, the full pool and the host's read-out, on
// the scripted fake. The reader runs on the test thread until its script is
// read.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "frame_assembler.h"
#include "kernel.h"
#include "receiver_fake_test.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

class ReaderTest : public ReceiverFakeTest {
protected:
    ReceiverProbe& Port() { return NewPort(); }
};

// The kernel calls recorded from `first` on that the reader makes, one word
// each.
std::vector<std::string> ReaderCalls(size_t first, HANDLE stopEvent, HANDLE line) {
    std::vector<std::string> out;
    std::vector<Call> calls = qel_fake::Fake().Calls();
    for (size_t i = first; i < calls.size(); ++i) {
        const Call& call = calls[i];
        switch (call.op) {
            case Op::WaitForSingleObject:
                out.push_back(call.handle != stopEvent     ? "wait?"
                              : call.milliseconds == 0   ? "stop test"
                              : call.milliseconds == 10  ? "pause to stop"
                                                         : "nap " + std::to_string(call.milliseconds));
                break;
            case Op::SetCommTimeouts: {
                const COMMTIMEOUTS& t = call.timeouts;
                if (call.handle != line || t.ReadIntervalTimeout != MAXDWORD) {
                    out.push_back("timeouts?");
                } else if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
                    out.push_back("reads at once");
                } else if (t.ReadTotalTimeoutMultiplier == MAXDWORD) {
                    out.push_back("reads wait " + std::to_string(t.ReadTotalTimeoutConstant));
                } else {
                    out.push_back("timeouts?");
                }
                break;
            }
            case Op::ReadFile:
                out.push_back(call.handle == line && call.bytesAsked == 1024 ? "read" : "read?");
                break;
            case Op::Sleep:
                out.push_back(call.milliseconds == 10  ? "pause"
                              : call.milliseconds == 1 ? "short pause"
                                                : "sleep?");
                break;
            case Op::Alloc:
            case Op::WriteFile:
                out.push_back(qel_fake::OpName(call.op));
                break;
            default:
                break;
        }
    }
    return out;
}

TEST_F(ReaderTest, EachPassTestsForStopReadsOnceAndPauses) {
    ReceiverProbe& port = Port();
    const Bytes frame = LineFrame(20, 1);
    fake().QueueRead({});
    fake().QueueRead(frame);
    const size_t first = fake().Calls().size();
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);

    EXPECT_EQ(ReaderCalls(first, port.StopEvent(), port.Line()),
              (std::vector<std::string>{"Alloc", "stop test", "read", "pause", "stop test",
                                        "read", "pause", "stop test"}));
    EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{frame});
    EXPECT_EQ(port.ReaderDone(), 1);
    // The read buffer is released; only the pool's block remains.
    EXPECT_EQ(fake().LiveBlocks(), 1);
}

// A read that fills the buffer is followed by another at once, after the
// stop test; the read that returns less ends the burst with a short pause,
// and a line with less to give is polled as before, one read per pause.
TEST_F(ReaderTest, AReadThatFillsTheBufferIsFollowedByAnotherAtOnce) {
    ReceiverProbe& port = Port();
    // Frames of random lengths up to more than two reads' worth: two full
    // reads, then a shorter third.
    Bytes stream;
    std::vector<Bytes> frames;
    for (uint32_t seq = 0; stream.size() <= 2048; ++seq) {
        frames.push_back(LineFrame(LineFrameLength(seq), seq));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    ASSERT_LT(stream.size(), 3072u);
    fake().QueueRead(Head(stream, 1024));
    fake().QueueRead(Bytes(stream.begin() + 1024, stream.begin() + 2048));
    fake().QueueRead(Tail(stream, 2048));
    fake().QueueRead({});
    fake().QueueRead(LineFrame(20, 99));
    const size_t first = fake().Calls().size();
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);

    EXPECT_EQ(ReaderCalls(first, port.StopEvent(), port.Line()),
              (std::vector<std::string>{"Alloc", "stop test", "read", "stop test", "read",
                                        "stop test", "read", "short pause", "stop test", "read",
                                        "pause", "stop test", "read", "pause", "stop test"}));
    frames.push_back(LineFrame(20, 99));
    EXPECT_EQ(port.TakeAll(), frames);
}

// A reader that waits for input: its reads wait for the first byte, up to
// the quiet time of 10 ms while bytes have come since the line was last
// quiet and as long as the platform allows otherwise; a wait that ends
// without bytes is a quiet pass. A read of a few bytes is followed by a
// gather of 1 ms (ten characters at 115200 bit/s 8N2), a full read by the
// next read at once, any other read by the next wait at once. A failed read
// pauses on the stop event. On its way out the reader leaves reads that
// return at once, as SetTimeout sets them.
TEST_F(ReaderTest, AReaderWaitingForInputWaitsGathersAndPausesOnlyWhereItMust) {
    fake().WakeOnInputByDefault(true);
    fake().LongestInputWait(5000);
    ReceiverProbe& port = Port();
    const Bytes f300 = LineFrame(300, 1);
    Bytes stream;
    std::vector<Bytes> frames = {f300, LineFrame(20, 2)};
    for (uint32_t seq = 3; stream.size() <= 1100; ++seq) {
        frames.push_back(LineFrame(LineFrameLength(seq), seq));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    fake().QueueRead(Head(f300, 5));
    fake().QueueRead(Cat({Tail(f300, 5), LineFrame(20, 2)}));
    fake().QueueRead({});
    fake().QueueRead(Head(stream, 1024));
    fake().QueueRead(Bytes(stream.begin() + 1024, stream.begin() + 1050));
    fake().QueueRead(Tail(stream, 1050));
    // The sixth read fails; the last chunk is served by the seventh.
    fake().Fail(Op::ReadFile, 5);
    const size_t first = fake().Calls().size();
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);

    EXPECT_EQ(ReaderCalls(first, port.StopEvent(), port.Line()),
              (std::vector<std::string>{
                  "Alloc",
                  // 5 bytes: a gather.
                  "stop test", "reads wait 5000", "stop test", "read", "short pause",
                  // The rest of the frame and another: the next wait at once.
                  "stop test", "reads wait 10", "stop test", "read",
                  // A wait that ends without bytes.
                  "stop test", "stop test", "read",
                  // A full read, then a short one.
                  "stop test", "reads wait 5000", "stop test", "read",
                  "stop test", "reads wait 10", "stop test", "read",
                  // A failed read, then the rest.
                  "stop test", "stop test", "read", "pause to stop",
                  "stop test", "stop test", "read",
                  "stop test", "reads at once"}));
    EXPECT_EQ(port.TakeAll(), frames);
    EXPECT_EQ(port.ReaderDone(), 1);

    // The waits keep the line's write time-out: the longest write at 115200
    // bit/s 8N2 and 100 ms.
    for (const Call& call : fake().Calls(Op::SetCommTimeouts)) {
        EXPECT_EQ(call.timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(call.timeouts.WriteTotalTimeoutConstant, 198u);
    }
}

// While a frame is held in part, a waiting reader naps until the line can
// have delivered the rest at 115200 bit/s, at most 5 ms at a time: after a
// read that brought no more than the line carries in the time since the read
// before. A read that brought more (a line faster than its rate), or one
// after full reads, is followed by the next wait at once, and so is the read
// that completes the frame.
TEST_F(ReaderTest, AWaitingReaderNapsWhileAHeldFrameCannotBeCompleteYet) {
    fake().WakeOnInputByDefault(true);
    fake().LongestInputWait(5000);
    ReceiverProbe& port = Port();
    const Bytes f1000 = LineFrame(1000, 1);
    Bytes burst;
    std::vector<Bytes> frames;
    for (uint32_t seq = 2; burst.size() < 1100; ++seq) {
        frames.push_back(LineFrame(LineFrameLength(seq), seq));
        burst.insert(burst.end(), frames.back().begin(), frames.back().end());
    }
    frames.insert(frames.begin(), f1000);
    // 100 bytes, then 30 within a nap: each leaves the frame short by far
    // more than 5 ms of the line.
    fake().QueueRead(Head(f1000, 100));
    fake().QueueRead(Bytes(f1000.begin() + 100, f1000.begin() + 130));
    // 860 bytes a nap later: more than the line carries in that time.
    fake().QueueRead(Bytes(f1000.begin() + 130, f1000.begin() + 990));
    fake().QueueRead(Tail(f1000, 990));
    // A full read, then the rest of the burst, which ends within a frame.
    fake().QueueRead(Head(burst, 1024));
    fake().QueueRead(Bytes(burst.begin() + 1024, burst.end() - 5));
    fake().QueueRead(Tail(burst, burst.size() - 5));
    const size_t first = fake().Calls().size();
    CQel_Uart::ReadData_Thread(&port);

    std::vector<std::string> calls = ReaderCalls(first, port.StopEvent(), port.Line());
    calls.erase(std::remove(calls.begin(), calls.end(), "stop test"), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"Alloc", "reads wait 5000", "read", "nap 5",
                                               "reads wait 10", "read", "nap 5", "read", "read",
                                               "read", "read", "read", "short pause",
                                               "reads at once"}));
    EXPECT_EQ(port.TakeAll(), frames);
}

// Out of step with the frames (bytes dropped, no frame completed or held), a
// waiting reader lets a poll's worth of bytes gather before it reads again:
// the next frame is found only in a read that holds its length field. Bytes
// dropped in a read that also completes a frame leave it in step.
TEST_F(ReaderTest, AWaitingReaderOutOfStepPausesBeforeItReadsAgain) {
    fake().WakeOnInputByDefault(true);
    ReceiverProbe& port = Port();
    const Bytes noise = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    const Bytes f40 = LineFrame(40, 1);
    const Bytes f50 = LineFrame(50, 2);
    fake().QueueRead(noise);
    fake().QueueRead(Cat({f40, noise}));
    fake().QueueRead(Cat({noise, f50}));
    const size_t first = fake().Calls().size();
    CQel_Uart::ReadData_Thread(&port);

    std::vector<std::string> calls = ReaderCalls(first, port.StopEvent(), port.Line());
    calls.erase(std::remove(calls.begin(), calls.end(), "stop test"), calls.end());
    calls.erase(std::remove(calls.begin(), calls.end(), "WriteFile"), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"Alloc", "reads wait 10", "read", "pause to stop",
                                               "read", "read", "reads at once"}));
    EXPECT_EQ(port.TakeAll(), (std::vector<Bytes>{f40, f50}));
}

// A host that reads out slower than the line fills the pool: once fewer
// than a quarter of the nodes are free, a waiting reader pauses 1 ms after
// every read, full ones too, and displaces the oldest frames only after it.
TEST_F(ReaderTest, AWaitingReaderPausesWhileThePoolIsNearlyFull) {
    fake().WakeOnInputByDefault(true);
    ReceiverProbe& port = Port();
    // 85 frames of 12 bytes fill a read of 1020 bytes; 30 reads hold more
    // frames than the pool.
    const int kReads = 30;
    for (int r = 0; r < kReads; ++r) {
        Bytes chunk;
        for (int k = 0; k < 85; ++k) chunk = Cat({chunk, LineFrame(12, r * 85 + k)});
        fake().QueueRead(chunk);
    }
    const size_t first = fake().Calls().size();
    CQel_Uart::ReadData_Thread(&port);

    std::vector<std::string> calls = ReaderCalls(first, port.StopEvent(), port.Line());
    std::vector<int> pausedAfter;  // the reads followed by a pause of 1 ms
    int reads = 0;
    for (const std::string& call : calls) {
        if (call == "read") ++reads;
        if (call == "nap 1") pausedAfter.push_back(reads);
    }
    ASSERT_EQ(reads, kReads);
    // 1537 frames leave fewer than 512 of 2048 nodes free: from the 19th read.
    std::vector<int> expected;
    for (int r = 19; r <= kReads; ++r) expected.push_back(r);
    EXPECT_EQ(pausedAfter, expected);
    EXPECT_EQ(port.ReadyCount(), QEL_POOL_NODES);
}

// The quiet pass decides whether a start byte at the front of a read begins
// a new frame or continues the held one. For a reader that waits for input
// it is a wait that ended without bytes, never a gather: a device that
// stopped in the middle of a frame and then sent a new one loses the broken
// frame only, and a frame whose read ended just before a 0x7E of its body
// arrives whole.
TEST_F(ReaderTest, AWaitingReadersQuietPassIsAWaitThatEndedWithoutBytes) {
    // The first frame of 300 bytes with a 0x7E in its body past byte 11.
    Bytes f300;
    size_t split = 0;
    for (uint32_t seq = 0; split == 0; ++seq) {
        f300 = LineFrame(300, seq);
        for (size_t at : StartBytesInBody(f300)) {
            if (at > 11) {
                split = at;
                break;
            }
        }
    }
    // And a place past the length field where the body holds no 0x7E: the
    // second case needs a rest that does not begin with one (a rest that does
    // is the third case's).
    size_t other = 12;
    while (f300[other] == 0x7E) ++other;
    const Bytes next = LineFrame(40, 777);
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        std::vector<Bytes> frames;
    };
    const std::vector<Case> cases = {
        {"quiet between a broken frame and the next", {Head(f300, 100), {}, next}, {next}},
        {"quiet before the rest of a frame, which does not begin with 0x7E",
         {Head(f300, other), {}, Tail(f300, other)}, {f300}},
        {"a read ending before a 0x7E of the body, no quiet",
         {Head(f300, split), Tail(f300, split)}, {f300}},
        {"a read of a few bytes and its gather before a 0x7E of the body",
         {Head(f300, split - 3), Bytes(f300.begin() + split - 3, f300.begin() + split),
          Tail(f300, split)},
         {f300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake().Reset();
        fake().AddPort("\\\\.\\COM1");
        fake().StopWhenReadsDone(true);
        fake().WakeOnInputByDefault(true);
        ReceiverProbe& port = Port();
        for (const Bytes& read : c.reads) fake().QueueRead(read);
        CQel_Uart::ReadData_Thread(&port);
        EXPECT_EQ(port.TakeAll(), c.frames);
        port_.reset();
    }
}

TEST_F(ReaderTest, AStopEventSetBeforeTheStartEndsTheReaderBeforeAnyRead) {
    ReceiverProbe& port = Port();
    fake().StopWhenReadsDone(false);
    fake().QueueRead(LineFrame(20, 1));
    ASSERT_TRUE(SetEvent(port.StopEvent()));
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(fake().Count(Op::ReadFile), 0);
    EXPECT_EQ(fake().PendingReads(), 1u);
    EXPECT_EQ(fake().LiveBlocks(), 1);
}

TEST_F(ReaderTest, WithoutAReadBufferTheReaderEndsAtOnce) {
    ReceiverProbe& port = Port();
    fake().StopWhenReadsDone(false);
    fake().QueueRead(LineFrame(20, 1));
    fake().Fail(Op::Alloc);
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(fake().Count(Op::ReadFile), 0);
    EXPECT_EQ(fake().Count(Op::Sleep), 0);
    EXPECT_EQ(fake().PendingReads(), 1u);
    EXPECT_EQ(port.ReadyCount(), 0);
}

TEST_F(ReaderTest, APoolWithoutNodesDropsEveryFrame) {
    fake().Fail(Op::Alloc);  // the pool's nodes; the reader's buffer is had
    ReceiverProbe& port = Port();
    ASSERT_EQ(port.FreeCount(), 0);
    fake().QueueRead(LineFrame(20, 1));
    fake().QueueRead(Cat({LineFrame(12, 2), LineFrame(30, 3)}));
    EXPECT_EQ(CQel_Uart::ReadData_Thread(&port), 0xFFFFFFFFu);
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(fake().PendingReads(), 0u);
    EXPECT_EQ(port.ReadyCount(), 0);
    EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{});
    EXPECT_EQ(fake().HeldLocks(), 0);
}

TEST_F(ReaderTest, AFullPoolGivesTheOldestFrameUp) {
    ReceiverProbe& port = Port();
    const unsigned extra = 5;
    const unsigned total = QEL_POOL_NODES + extra;
    // Several frames per read, as a device that sends faster than the reader
    // polls delivers them.
    for (unsigned n = 0; n < total; n += 4) {
        Bytes chunk;
        for (unsigned k = n; k < n + 4 && k < total; ++k) {
            chunk = Cat({chunk, LineFrame(12 + k % 40, k)});
        }
        fake().QueueRead(chunk);
    }
    CQel_Uart::ReadData_Thread(&port);
    EXPECT_EQ(port.ReadyCount(), QEL_POOL_NODES);
    EXPECT_EQ(port.FreeCount(), 0);

    std::vector<Bytes> frames = port.TakeAll();
    ASSERT_EQ(frames.size(), static_cast<size_t>(QEL_POOL_NODES));
    for (size_t i = 0; i < frames.size(); ++i) {
        const unsigned number = extra + static_cast<unsigned>(i);
        ASSERT_EQ(frames[i], LineFrame(12 + number % 40, number)) << "frame " << i;
    }
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
}

TEST_F(ReaderTest, TheNodeJustReadIsTheNextOneFilled) {
    ReceiverProbe& port = Port();
    fake().QueueRead(Cat({LineFrame(20, 1), LineFrame(20, 2)}));
    CQel_Uart::ReadData_Thread(&port);
    CPacketNode* given = port.Pool()->m_ReadyList.m_pHead;
    unsigned char buffer[1024];
    ASSERT_EQ(port.ReadPortData(buffer, sizeof buffer), 20);

    fake().QueueRead(LineFrame(30, 3));
    CQel_Uart::ReadData_Thread(&port);
    EXPECT_EQ(port.Pool()->m_ReadyList.m_pTail, given);
    EXPECT_EQ(port.TakeAll(), (std::vector<Bytes>{LineFrame(20, 2), LineFrame(30, 3)}));
}

// A frame that does not fit the caller's buffer is dropped, so that the
// frames behind it still come out; a length of 0 is room for any frame; no
// call writes past the room it was given.
TEST_F(ReaderTest, ReadOutNeverWritesPastTheBufferNorStallsTheQueue) {
    ReceiverProbe& port = Port();
    const Bytes f20 = LineFrame(20, 1);
    const Bytes f12 = LineFrame(12, 2);
    const Bytes f1024 = LineFrame(1024, 3);
    const Bytes f600 = LineFrame(600, 4);
    fake().QueueRead(Cat({f20, f12}));
    fake().QueueRead(f1024);
    fake().QueueRead(f600);
    CQel_Uart::ReadData_Thread(&port);
    ASSERT_EQ(port.ReadyCount(), 4);

    const unsigned char kGuard = 0xCC;
    std::vector<unsigned char> buffer(1100, kGuard);
    auto untouchedFrom = [&](size_t from) {
        for (size_t i = from; i < buffer.size(); ++i) {
            if (buffer[i] != kGuard) return false;
        }
        return true;
    };

    // No buffer: nothing is taken.
    EXPECT_EQ(port.ReadPortData(nullptr, 1024), 0);
    EXPECT_EQ(port.ReadyCount(), 4);

    // Too short: nothing is copied, and the frame gives way to the next.
    EXPECT_EQ(port.ReadPortData(buffer.data(), 19), 0);
    EXPECT_TRUE(untouchedFrom(0));
    EXPECT_EQ(port.ReadyCount(), 3);
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES - 3);

    EXPECT_EQ(port.ReadPortData(buffer.data(), 12), 12);
    EXPECT_EQ(Head(buffer, 12), f12);
    EXPECT_TRUE(untouchedFrom(12));

    std::fill(buffer.begin(), buffer.end(), kGuard);
    EXPECT_EQ(port.ReadPortData(buffer.data(), 0), 1024);
    EXPECT_EQ(Head(buffer, 1024), f1024);
    EXPECT_TRUE(untouchedFrom(1024));

    std::fill(buffer.begin(), buffer.end(), kGuard);
    EXPECT_EQ(port.ReadPortData(buffer.data(), 599), 0);
    EXPECT_TRUE(untouchedFrom(0));

    // Nothing queued: the buffer is not touched.
    EXPECT_EQ(port.ReadPortData(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(port.ReadPortData(buffer.data(), 0), 0);
    EXPECT_TRUE(untouchedFrom(0));
    EXPECT_EQ(port.ReadyCount(), 0);
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
    EXPECT_EQ(fake().HeldLocks(), 0);
}

}  // namespace
