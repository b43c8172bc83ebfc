// Every platform call that a host session makes, made to fail in turn. A
// session is the whole life of an object: construction, the port probe, a
// line the host opens, sends on and closes, OpenPort with frames and noise on
// the line, the read-out, more sends, ClosePort, a second start and stop, and
// destruction. For each call of each operation the session runs again with
// that one call failing, and again with it and every later call of the
// operation failing. Each run must give the results that a failure at that
// point gives (a table below, by operation and step of the session), must
// end, and must leave no lock held, no memory and no handle behind but the
// handles whose own CloseHandle was made to fail.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "fake_test.h"
#include "receive/frame_assembler.h"
#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

const char kCom1[] = "\\\\.\\COM1";

class SessionPort : public PortProbe {
public:
    // The reader calls WritePortData through the virtual table until it is
    // stopped, so the derived part stops it before it goes.
    ~SessionPort() override { ClosePort(); }
    int ReaderDone() const { return __atomic_load_n(&m_bReadThreadDone, __ATOMIC_ACQUIRE); }
};

// The steps of a session, in order.
enum Step { kConstruct, kProbe, kHostLine, kStart, kReadOut, kSends, kStop, kRestart,
            kStopAgain, kDestroy, kSteps };
const char* const kStepNames[kSteps] = {"construct", "probe", "host line", "start", "read-out",
                                        "sends", "stop", "restart", "stop again", "destroy"};

// What a session observed.
struct Outcome {
    int ports = -1;              // GetPortCount
    int hostOpen = -1;           // Open of the host's own line
    unsigned short fresh1 = 0;   // the fresh send on it
    int hostClose = -1;          // Close of it
    int startOpen = -1;          // IsOpen after OpenPort
    std::vector<long long> frames;  // sequence numbers read out
    int resendBytes = 0;         // bytes of the resends written while the reader ran
    unsigned short fresh2 = 0;   // a fresh send after the read-out
    unsigned short resend2 = 0;  // and the host's own resend request
    int stop = -1;               // ClosePort
    int restartOpen = -1;        // IsOpen after the second OpenPort
    int stopAgain = -1;          // the second ClosePort
    std::string pool;            // what is wrong with the pool after the stop
    int locks = 0;               // locks held at the end
    int blocks = 0;              // blocks left at the end
    std::vector<std::string> leaks;  // handles left that no failed close explains
    int handlesLeft = 0;
    // For each step, the number of calls of every operation made by then.
    std::vector<std::map<Op, int>> callsAfter;
};

const Op kOps[] = {Op::CreateFileA,   Op::CloseHandle,        Op::ReadFile,
                   Op::WriteFile,     Op::EscapeCommFunction, Op::GetCommState,
                   Op::SetCommState,  Op::SetCommTimeouts,    Op::ClearCommError,
                   Op::PurgeComm,     Op::CreateThread,       Op::CreateEventA,
                   Op::SetEvent,      Op::ResetEvent,         Op::WaitForSingleObject,
                   Op::Alloc};

const unsigned char kHostFrame1[] = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0, 12, 0xA1, 0xA2};
const unsigned char kHostFrame2[] = {0x7E, 9, 8, 7, 6, 5, 4, 3, 0, 12, 0xB1, 0xB2};

const int kScriptChunks = 7;

// What the line delivers while the reader runs: five frames, whole, split
// and two in one chunk, with two chunks of noise that each ask for a resend.
void QueueScript(qel_fake::Platform& fake) {
    const Bytes f0 = LineFrame(20, 0), f1 = LineFrame(40, 1), f2 = LineFrame(12, 2),
                f3 = LineFrame(30, 3), f4 = LineFrame(1024, 4);
    // The line is quiet for a while before the device speaks, so its first
    // frame is known to begin where its start byte is.
    fake.QueueRead({}, 100);
    fake.QueueRead(f0);
    fake.QueueRead(Bytes{0x01, 0x02, 0x03});
    // Quiet again after the noise: the next frame begins in step, and the
    // noise behind it asks for a resend of its own.
    fake.QueueRead({}, 100);
    fake.QueueRead(Bytes(f1.begin(), f1.begin() + 5));
    fake.QueueRead(Bytes(f1.begin() + 5, f1.end()));
    fake.QueueRead(Bytes{0x55});
    Bytes two = f2;
    two.insert(two.end(), f3.begin(), f3.end());
    fake.QueueRead(two);
    fake.QueueRead(f4);
}

// One session, with `op` failing from its `skip`+1-th call on, for `count`
// calls (-1: all); `op` Op::OutputDebugStringA for none.
Outcome RunSession(qel_fake::Platform& fake, Op op, int skip, int count) {
    fake.Reset();
    fake.AddPort(kCom1);
    fake.AddPort("\\\\.\\COM9");
    const size_t firstCall = fake.Calls().size();
    if (op != Op::OutputDebugStringA) fake.Fail(op, skip, count);
    fake.StopWhenReadsDone(true);

    Outcome out;
    auto stepDone = [&] {
        std::map<Op, int> counts;
        const std::vector<Call> calls = fake.Calls();
        for (size_t i = firstCall; i < calls.size(); ++i) ++counts[calls[i].op];
        out.callsAfter.push_back(counts);
    };
    // The reader ends after the script, unless it has no line to read (it
    // polls until ClosePort) or its reads keep failing (then it has made
    // more reads than the script needs).
    auto waitForReader = [&](SessionPort& port) {
        const int readsBefore = fake.Count(Op::ReadFile);
        EXPECT_TRUE(WaitFor([&] {
            return port.ReaderDone() != 0 || port.ReadThread() == nullptr || !port.IsOpen() ||
                   fake.Count(Op::ReadFile) - readsBefore > kScriptChunks + 5;
        })) << "the reader never ended";
    };
    {
        auto port = std::make_unique<SessionPort>();
        stepDone();

        unsigned char ports[16] = {};
        out.ports = port->GetPortCount(ports);
        stepDone();

        char path[] = "\\\\.\\COM1";
        out.hostOpen = port->Open(path);
        out.fresh1 = port->WritePortData(const_cast<unsigned char*>(kHostFrame1),
                                         sizeof kHostFrame1);
        out.hostClose = port->Close();
        stepDone();

        QueueScript(fake);
        port->OpenPort(1);
        out.startOpen = port->IsOpen();
        const int writesBefore = fake.Count(Op::WriteFile);
        waitForReader(*port);
        const std::vector<Call> writes = fake.Calls(Op::WriteFile);
        for (size_t i = static_cast<size_t>(writesBefore); i < writes.size(); ++i) {
            if (writes[i].ok) out.resendBytes += static_cast<int>(writes[i].bytes.size());
        }
        stepDone();

        unsigned char buffer[1024];
        while (unsigned short n = port->ReadPortData(buffer, sizeof buffer)) {
            out.frames.push_back(LineFrameSeq(buffer, n));
        }
        stepDone();

        out.fresh2 = port->WritePortData(const_cast<unsigned char*>(kHostFrame2),
                                         sizeof kHostFrame2);
        out.resend2 = port->WritePortData(nullptr, 0);
        EXPECT_EQ(port->CleanUp(), 0);
        stepDone();

        const auto before = std::chrono::steady_clock::now();
        out.stop = port->ClosePort();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        out.pool = PoolProblem(*port->Pool(), port->Pool()->m_nNodes);
        stepDone();

        port->OpenPort(1);
        out.restartOpen = port->IsOpen();
        waitForReader(*port);
        stepDone();

        out.stopAgain = port->ClosePort();
        stepDone();

        port.reset();
        stepDone();
    }
    out.locks = fake.HeldLocks();
    out.blocks = fake.LiveBlocks();
    out.handlesLeft = fake.OpenHandles();

    // Every handle the session made was closed, or had a close that failed.
    std::map<HANDLE, std::string> made;
    std::set<HANDLE> closed, tried;
    const std::vector<Call> calls = fake.Calls();
    for (size_t i = firstCall; i < calls.size(); ++i) {
        const Call& call = calls[i];
        const bool makes = call.op == Op::CreateFileA || call.op == Op::CreateEventA ||
                           call.op == Op::CreateThread;
        if (makes && call.handle != nullptr && call.handle != INVALID_HANDLE_VALUE) {
            made[call.handle] = qel_fake::OpName(call.op);
        }
        if (call.op == Op::CloseHandle) (call.ok ? closed : tried).insert(call.handle);
    }
    for (const auto& [handle, maker] : made) {
        if (closed.count(handle) == 0 && tried.count(handle) == 0) out.leaks.push_back(maker);
    }
    return out;
}

// The step during which the baseline made the `index`-th call (from 0) of
// `op`.
Step StepOf(const Outcome& baseline, Op op, int index) {
    for (int step = 0; step < kSteps; ++step) {
        auto it = baseline.callsAfter[static_cast<size_t>(step)].find(op);
        if (it != baseline.callsAfter[static_cast<size_t>(step)].end() && index < it->second) {
            return static_cast<Step>(step);
        }
    }
    return kSteps;
}

// What a failed call leaves undone, applied to the outcome expected.

// The reader got no frame, and the object kept none to send again.
void NoFramesReceived(Outcome& want) {
    want.frames.clear();
    want.resendBytes = 0;
}

// The host's own Open failed: nothing was sent.
void NoHostLine(Outcome& want) {
    want.hostOpen = 0;
    want.fresh1 = 0;
}

// OpenPort got no line: the reader reads nothing, the sends have no line, and
// ClosePort has none to close.
void NoLineFromStart(Outcome& want) {
    want.startOpen = 0;
    NoFramesReceived(want);
    want.fresh2 = 0;
    want.resend2 = 0;
    want.stop = 0;
}

// The second OpenPort got no line, and its ClosePort none to close.
void NoRestart(Outcome& want) {
    want.restartOpen = 0;
    want.stopAgain = 0;
}

void AfterFailedOpen(Step step, int indexInStep, Outcome& want) {
    // COM1 and COM9 are there.
    if (step == kProbe && (indexInStep == 0 || indexInStep == 8)) --want.ports;
    if (step == kHostLine) {
        NoHostLine(want);
        want.resendBytes = 0;  // nothing kept either
    }
    if (step == kStart) NoLineFromStart(want);
    if (step == kRestart) NoRestart(want);
}

void AfterFailedClose(Step step, int indexInStep, Outcome& want) {
    want.handlesLeft = 1;  // the platform kept what it would not close
    if (step == kProbe && indexInStep == 0) {
        // The probe's handle of COM1 stays open, and with it COM1.
        NoHostLine(want);
        want.hostClose = 1;
        NoLineFromStart(want);
        NoRestart(want);
    }
    if (step == kHostLine) {
        want.hostClose = 0;  // the line stays held, and OpenPort closes it
        want.handlesLeft = 0;
    }
    // The line would not close: COM1 stays taken.
    if (step == kStop && indexInStep == 1) NoRestart(want);
    if (step == kDestroy) want.handlesLeft = 1;
}

void AfterFailedWrite(Step step, int indexInStep, Outcome& want) {
    if (step == kHostLine) want.fresh1 = 0;  // kept all the same
    if (step == kStart) want.resendBytes -= sizeof kHostFrame1;
    if (step == kSends && indexInStep == 0) want.fresh2 = 0;
    if (step == kSends && indexInStep == 1) want.resend2 = 0;
}

void AfterFailedAlloc(Step step, Outcome& want) {
    if (step == kConstruct) {
        // A pool without nodes drops every frame, and its object keeps no
        // frame to send again.
        NoFramesReceived(want);
        want.pool = "";
        want.resend2 = 0;
    }
    if (step == kStart) NoFramesReceived(want);  // a reader without a buffer ends at once
}

// A failing wait ends the reader: it has done the passes before it.
void AfterFailedWait(Step step, const Outcome& base, const Outcome& got, Outcome& want) {
    if (step != kStart) return;
    EXPECT_LE(got.frames.size(), base.frames.size());
    EXPECT_TRUE(std::equal(got.frames.begin(), got.frames.end(), base.frames.begin()));
    EXPECT_LE(got.resendBytes, base.resendBytes);
    want.frames = got.frames;
    want.resendBytes = got.resendBytes;
}

// The baseline's results, changed by what one failing call of `op`, the
// `indexInStep`-th of `step`, leaves undone.
Outcome ExpectedAfterOneFailure(Op op, Step step, int indexInStep, const Outcome& base,
                                const Outcome& got) {
    Outcome want = base;
    want.handlesLeft = 0;
    switch (op) {
        case Op::CreateFileA: AfterFailedOpen(step, indexInStep, want); break;
        case Op::CloseHandle: AfterFailedClose(step, indexInStep, want); break;
        case Op::WriteFile: AfterFailedWrite(step, indexInStep, want); break;
        case Op::CreateThread:
            if (step == kStart) NoFramesReceived(want);
            break;
        case Op::CreateEventA:
            // No stop event: every reader ends at its first wait.
            NoFramesReceived(want);
            break;
        case Op::Alloc: AfterFailedAlloc(step, want); break;
        case Op::WaitForSingleObject: AfterFailedWait(step, base, got, want); break;
        default:
            // ReadFile: the chunk is read again at the next pass. The line
            // settings, DTR, CleanUp's calls and the events' set and reset:
            // their results are not looked at, or do not matter here.
            break;
    }
    return want;
}

void ExpectSameResults(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.ports, want.ports);
    EXPECT_EQ(got.hostOpen, want.hostOpen);
    EXPECT_EQ(got.fresh1, want.fresh1);
    EXPECT_EQ(got.hostClose, want.hostClose);
    EXPECT_EQ(got.startOpen, want.startOpen);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.resendBytes, want.resendBytes);
    EXPECT_EQ(got.fresh2, want.fresh2);
    EXPECT_EQ(got.resend2, want.resend2);
    EXPECT_EQ(got.stop, want.stop);
    EXPECT_EQ(got.restartOpen, want.restartOpen);
    EXPECT_EQ(got.stopAgain, want.stopAgain);
    EXPECT_EQ(got.handlesLeft, want.handlesLeft);
}

// What one failing call at `step` changes from the baseline.
void ExpectSingleFailure(Op op, Step step, int indexInStep, const Outcome& base,
                         const Outcome& got) {
    ExpectSameResults(got, ExpectedAfterOneFailure(op, step, indexInStep, base, got));
}

// What every run must keep, whatever failed.
void ExpectNothingLeft(const Outcome& got) {
    EXPECT_EQ(got.locks, 0) << "a lock is still held";
    EXPECT_EQ(got.blocks, 0) << "memory is still allocated";
    EXPECT_TRUE(got.leaks.empty()) << got.leaks.size() << " handles never closed, first made by "
                                   << (got.leaks.empty() ? "" : got.leaks[0]);
    EXPECT_EQ(got.pool, "");
    for (long long seq : got.frames) EXPECT_GE(seq, 0) << "a corrupt frame";
}

class FaultInjection : public FakeTest {};

TEST_F(FaultInjection, BaselineSessionWithoutFailures) {
    const Outcome base = RunSession(fake(), Op::OutputDebugStringA, 0, 0);
    EXPECT_EQ(base.ports, 2);
    EXPECT_EQ(base.hostOpen, 1);
    EXPECT_EQ(base.fresh1, sizeof kHostFrame1);
    EXPECT_EQ(base.hostClose, 1);
    EXPECT_EQ(base.startOpen, 1);
    EXPECT_EQ(base.frames, (std::vector<long long>{0, 1, 2, 3, 4}));
    EXPECT_EQ(base.resendBytes, 2 * static_cast<int>(sizeof kHostFrame1));
    EXPECT_EQ(base.fresh2, sizeof kHostFrame2);
    EXPECT_EQ(base.resend2, sizeof kHostFrame2);
    EXPECT_EQ(base.stop, 1);
    EXPECT_EQ(base.restartOpen, 1);
    EXPECT_EQ(base.stopAgain, 1);
    EXPECT_EQ(base.handlesLeft, 0);
    ExpectNothingLeft(base);
}

TEST_F(FaultInjection, EveryCallOfEveryOperationFails) {
    const Outcome base = RunSession(fake(), Op::OutputDebugStringA, 0, 0);
    const std::map<Op, int>& total = base.callsAfter.back();
    int injected = 0;
    for (Op op : kOps) {
        auto it = total.find(op);
        const int calls = it == total.end() ? 0 : it->second;
        for (int index = 0; index < calls; ++index) {
            const Step step = StepOf(base, op, index);
            int before = 0;
            if (step > 0) {
                auto b = base.callsAfter[static_cast<size_t>(step) - 1].find(op);
                before = b == base.callsAfter[static_cast<size_t>(step) - 1].end() ? 0 : b->second;
            }
            for (int count : {1, -1}) {
                SCOPED_TRACE(std::string(qel_fake::OpName(op)) + " call " +
                             std::to_string(index) + " (" + kStepNames[step] + ")" +
                             (count < 0 ? " and every later one" : "") + " fails");
                const Outcome got = RunSession(fake(), op, index, count);
                ++injected;
                ExpectNothingLeft(got);
                if (count == 1) ExpectSingleFailure(op, step, index - before, base, got);
            }
        }
    }
    std::printf("%d sessions, each with a failure injected\n", injected);
    ::testing::Test::RecordProperty("faults", std::to_string(injected));
}

TEST_F(FaultInjection, ShortWritesReportWhatTheLineTook) {
    // A line that takes 5 bytes of each write: the fresh send and the resend
    // each report the 5 bytes written, and nothing is retried.
    fake().AddPort(kCom1);
    fake().LimitWrites(5);
    {
        PortProbe port;
        char path[] = "\\\\.\\COM1";
        ASSERT_EQ(port.Open(path), 1);
        EXPECT_EQ(port.WritePortData(const_cast<unsigned char*>(kHostFrame1), sizeof kHostFrame1),
                  5);
        EXPECT_EQ(port.WritePortData(nullptr, 0), 5);
        const std::vector<Bytes> writes = fake().Writes();
        ASSERT_EQ(writes.size(), 2u);
        for (const Bytes& written : writes) EXPECT_EQ(written, Bytes(kHostFrame1, kHostFrame1 + 5));
        EXPECT_EQ(port.Close(), 1);
    }
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().HeldLocks(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

}  // namespace
