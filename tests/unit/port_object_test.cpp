// Construction, copies, destruction and dispatch of the port object.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_test.h"
#include "port_probe.h"

namespace {

using qel_fake::Op;

// Adds nothing to FakeTest. Tests prepare its fake platform through fake(), act on a PortProbe,
// then compare the object's state with the calls, open handles and live blocks that the fake
// recorded.
class PortObjectTest : public FakeTest {};

TEST_F(PortObjectTest, NewObjectIsStoppedWithAFullFreeList) {
    PortProbe port;
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(port.PortNumber(), 1);
    EXPECT_EQ(port.Pool(), port.OwnPool());
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);
    EXPECT_EQ(port.ReadyCount(), 0);
    EXPECT_EQ(port.ReadThread(), nullptr);
    // The buffer starts filled with 9, so a read that finds no frame and still writes to the
    // buffer shows up.
    unsigned char buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], 9);

    // The stop event: manual reset, not signalled, unnamed.
    std::vector<qel_fake::Call> events = fake().Calls(Op::CreateEventA);
    // ASSERT, because the lines below index events[0], which an empty list does not have.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].manualReset, 1u);
    EXPECT_EQ(events[0].initialState, 0u);
    EXPECT_EQ(events[0].text, "");
    EXPECT_EQ(port.StopEvent(), events[0].handle);
}

TEST_F(PortObjectTest, DestroyingAnUnstartedObjectReleasesEventAndPoolOnly) {
    {
        PortProbe port;
        // One handle is the stop event and one block is the node pool; an object that was not
        // started holds nothing else.
        EXPECT_EQ(fake().OpenHandles(), 1);
        EXPECT_EQ(fake().LiveBlocks(), 1);
    }
    // Read after the inner scope ends, because the destructor is what brings both counts down to
    // zero.
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
    // No line was opened, so the single CloseHandle below can only be the stop event's.
    EXPECT_EQ(fake().Count(Op::CreateFileA), 0);
    EXPECT_EQ(fake().Count(Op::CloseHandle), 1);
}

TEST_F(PortObjectTest, ConstructionSurvivesFailedEventAndAllocation) {
    // Both failures must be set before the constructor runs, since that is where the event and the
    // pool are requested.
    fake().Fail(Op::CreateEventA);
    fake().Fail(Op::Alloc);
    {
        PortProbe port;
        EXPECT_EQ(port.StopEvent(), nullptr);
        // Without pool memory the free list stays empty, and a read must still return 0.
        EXPECT_EQ(port.FreeCount(), 0);
        unsigned char buffer[16];
        EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), 0);
    }
    EXPECT_EQ(fake().OpenHandles(), 0);
}

TEST_F(PortObjectTest, CopiesTakeTheSettingsAndOwnEverythingElse) {
    fake().AddPort("\\\\.\\COM4");
    PortProbe source;
    char path[] = "\\\\.\\COM4";
    // Differs from the initial port number 1, so a copy that kept its own default would fail
    // below.
    source.SetPortNumber(7);
    source.SetTimeout(321);
    // Whether or not the line opens here, the copy never takes it.
    source.Open(path);

    PortProbe copy(source);
    EXPECT_EQ(copy.PortNumber(), 7);
    EXPECT_EQ(copy.Timeout(), 321u);
    EXPECT_STREQ(copy.PortName(), source.PortName());
    // The pool pointer must lead to the copy's own pool. A memberwise copy would leave it at the
    // source's, and two objects would work on one free list.
    EXPECT_EQ(copy.Pool(), copy.OwnPool());
    EXPECT_NE(copy.Pool(), source.Pool());
    EXPECT_EQ(copy.FreeCount(), QEL_POOL_NODES);
    EXPECT_NE(copy.StopEvent(), source.StopEvent());
    EXPECT_EQ(copy.IsOpen(), 0);
    EXPECT_EQ(copy.Started(), 0);

    PortProbe target;
    target.SetPortNumber(2);
    // Taken before the assignment, because the target already owns an event and must keep it:
    // overwriting the handle would leak it, and sharing the source's would close that one twice.
    HANDLE targetEvent = target.StopEvent();
    target = source;
    EXPECT_EQ(target.PortNumber(), 7);
    EXPECT_EQ(target.Timeout(), 321u);
    EXPECT_STREQ(target.PortName(), source.PortName());
    EXPECT_EQ(target.Pool(), target.OwnPool());
    EXPECT_EQ(target.StopEvent(), targetEvent);
    EXPECT_EQ(target.IsOpen(), 0);

    // The reference keeps compilers from warning about a plain self-assignment. The settings must
    // survive it.
    PortProbe& self = target;
    EXPECT_EQ(&(target = self), &target);
    EXPECT_EQ(target.PortNumber(), 7);
}

TEST_F(PortObjectTest, CopyOfAFreshObjectCopiesAnEmptyName) {
    PortProbe source;
    PortProbe copy(source);
    EXPECT_STREQ(copy.PortName(), "");
}

TEST_F(PortObjectTest, CopyAndSourceReleaseNothingTwice) {
    {
        PortProbe source;
        PortProbe copy(source);
        // Built first and assigned afterwards, so it owns an event before the assignment; the copy
        // constructor alone would not cover that path.
        PortProbe assigned;
        assigned = source;
    }
    // Three stop events were made and each was closed exactly once; every
    // CloseHandle named a live handle.
    std::vector<qel_fake::Call> closes = fake().Calls(Op::CloseHandle);
    ASSERT_EQ(closes.size(), 3u);
    for (const qel_fake::Call& call : closes) EXPECT_TRUE(call.ok);
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

// Records which of its overrides the base pointer reached.
class Recorder : public CQel_Uart {
public:
    // The log is borrowed and must outlive the object, since the destructor still writes to it.
    explicit Recorder(std::vector<std::string>* log) : log_(log) {}
    ~Recorder() override { log_->push_back("~Recorder"); }

    // Each override logs first and then calls the base version by its qualified name, which
    // bypasses virtual dispatch: the real code runs and the override does not call itself.
    unsigned short GetPortCount(unsigned char* ports) override {
        log_->push_back("GetPortCount");
        return CQel_Uart::GetPortCount(ports);
    }
    int OpenPort(unsigned char port) override {
        log_->push_back("OpenPort");
        return CQel_Uart::OpenPort(port);
    }
    int ClosePort() override {
        log_->push_back("ClosePort");
        return CQel_Uart::ClosePort();
    }
    unsigned short ReadPortData(unsigned char* buffer, unsigned long length) override {
        log_->push_back("ReadPortData");
        return CQel_Uart::ReadPortData(buffer, length);
    }
    unsigned short WritePortData(unsigned char* data, unsigned long length) override {
        log_->push_back("WritePortData");
        return CQel_Uart::WritePortData(data, length);
    }

private:
    std::vector<std::string>* log_;
};

TEST_F(PortObjectTest, BasePointerReachesEveryOverrideAndTheDestructor) {
    std::vector<std::string> log;
    CPortBase* base = new Recorder(&log);
    unsigned char ports[16];
    unsigned char buffer[16];
    // Results are ignored; only the dispatch through CPortBase matters here.
    base->GetPortCount(ports);
    base->OpenPort(3);
    base->ReadPortData(buffer, sizeof buffer);
    base->WritePortData(buffer, 1);
    base->ClosePort();
    // Must come before the comparison, because the destructor adds the last entry.
    delete base;
    // Comparing the whole list also catches an extra entry, for instance if one base method called
    // another through its virtual.
    EXPECT_EQ(log, (std::vector<std::string>{"GetPortCount", "OpenPort", "ReadPortData",
                                             "WritePortData", "ClosePort", "~Recorder"}));
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

TEST_F(PortObjectTest, PlainCQelUartDeletesThroughTheBase) {
    // The same deletion without a subclass: the counts reach zero only if CQel_Uart's destructor
    // runs through the CPortBase pointer.
    CPortBase* base = new CQel_Uart();
    delete base;
    EXPECT_EQ(fake().OpenHandles(), 0);
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

}  // namespace
