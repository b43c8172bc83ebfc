// The companion calls on the scripted fake: receiving on a path makes the
// very calls OpenPort makes, and refuses what OpenPort would not start on.
#include <gtest/gtest.h>

#include <qel_uart/qel_uart_ext.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_test.h"
#include "port_probe.h"
#include "wait_for.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

class CompanionFakeTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort("\\\\.\\COM7");
        fake().AddPort("\\\\.\\COM12");
        fake().AddPort("/dev/ttyUSB0");
    }
};

// The calls from the first CreateFileA to the reader's start, each with what
// it was given (handles aside: each run has its own).
std::vector<std::string> StartCalls(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    bool opened = false;
    for (const Call& call : calls) {
        opened = opened || call.op == Op::CreateFileA;
        if (!opened) continue;
        std::string text = std::string(qel_fake::OpName(call.op)) + " " + call.text;
        for (DWORD value : {call.access, call.shareMode, call.attributes, call.bytesAsked,
                            call.function, call.flags, call.stackSize, call.creationFlags,
                            call.manualReset, call.initialState,
                            call.milliseconds, call.blockSize}) {
            text += " " + std::to_string(value);
        }
        if (!call.ok) text += " failed";
        if (call.op == Op::SetCommState) {
            text += " dcb " + std::to_string(call.dcb.BaudRate) + " " +
                    std::to_string(call.dcb.ByteSize) + " " + std::to_string(call.dcb.Parity) +
                    " " + std::to_string(call.dcb.StopBits);
        }
        if (call.op == Op::SetCommTimeouts) {
            text += " timeouts " + std::to_string(call.timeouts.ReadIntervalTimeout);
        }
        out.push_back(text);
        if (call.op == Op::CreateThread) break;
    }
    return out;
}

TEST_F(CompanionFakeTest, OpenPortPathMakesOpenPortsCallsOnThePath) {
    std::vector<std::string> byNumber, byPath;
    {
        PortProbe port;
        fake().Reset();
        fake().AddPort("\\\\.\\COM7");
        ASSERT_EQ(port.OpenPort(7), 1);
        byNumber = StartCalls(fake().Calls());
        EXPECT_EQ(port.ClosePort(), 1);
    }
    {
        PortProbe port;
        fake().Reset();
        fake().AddPort("\\\\.\\COM7");
        ASSERT_EQ(QelUart_OpenPortPath(&port, "\\\\.\\COM7"), 1);
        byPath = StartCalls(fake().Calls());
        EXPECT_EQ(port.Started(), 1);
        EXPECT_EQ(port.Timeout(), 900u);
        EXPECT_STREQ(port.PortName(), "\\\\.\\COM7");
        // A started object is left as it is.
        EXPECT_EQ(QelUart_OpenPortPath(&port, "\\\\.\\COM7"), 0);
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_EQ(port.IsOpen(), 0);
    }
    ASSERT_FALSE(byNumber.empty());
    EXPECT_EQ(byPath, byNumber);
    EXPECT_EQ(fake().OpenHandles(), 0);
}

// At the host's settings: the one SetCommState carries them, DTR and the
// pause follow the options, and the reader (if any) starts after all of it.
TEST_F(CompanionFakeTest, OpenPortPathAtSetsTheLineBeforeTheReaderStarts) {
    struct Case {
        unsigned long baud;
        unsigned char size, parity, stop;
        int options;
        bool reader, dtrLow;
    };
    const Case cases[] = {
        {9600, 7, 2, 0, 0, true, false},
        {1200, 8, 0, 2, QEL_LINE_DTR_LOW, true, true},
        {57600, 5, 1, 0, QEL_LINE_NO_READER, false, false},
        {115200, 8, 0, 2, QEL_LINE_NO_READER | QEL_LINE_DTR_LOW, false, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.baud) + " options " + std::to_string(c.options);
        PortProbe port;
        fake().Reset();
        fake().AddPort("\\\\.\\COM7");
        ASSERT_EQ(QelUart_OpenPortPathAt(&port, "\\\\.\\COM7", c.baud, c.size, c.parity, c.stop,
                                         c.options),
                  1)
            << what;
        EXPECT_EQ(port.Started(), c.reader ? 1 : 0) << what;
        EXPECT_EQ(port.Timeout(), 900u) << what;
        const std::vector<Call> calls = fake().Calls();
        std::vector<std::string> order;
        for (const Call& call : calls) {
            if (call.op == Op::SetCommState) {
                order.push_back("state " + std::to_string(call.dcb.BaudRate) + " " +
                                std::to_string(call.dcb.ByteSize) + " " +
                                std::to_string(call.dcb.Parity) + " " +
                                std::to_string(call.dcb.StopBits));
            } else if (call.op == Op::EscapeCommFunction) {
                order.push_back(call.function == CLRDTR ? "dtr low" : "dtr high");
            } else if (call.op == Op::Sleep && call.milliseconds == 50) {
                order.push_back("pause");
            } else if (call.op == Op::CreateThread) {
                order.push_back("reader");
            }
        }
        std::vector<std::string> expected = {"dtr high",
                                             "state " + std::to_string(c.baud) + " " +
                                                 std::to_string(c.size) + " " +
                                                 std::to_string(c.parity) + " " +
                                                 std::to_string(c.stop)};
        expected.push_back(c.dtrLow ? "dtr low" : "pause");
        if (c.reader) expected.push_back("reader");
        // The reader's own pauses come after its start and are not looked at.
        if (order.size() > expected.size()) order.resize(expected.size());
        EXPECT_EQ(order, expected) << what;
        EXPECT_EQ(c.reader ? port.ClosePort() : port.Close(), 1) << what;
        // The line and the reader are closed (the stop event was made before
        // the fake's reset, and is not counted).
        EXPECT_EQ(fake().OpenHandles(), 0) << what;
    }
}

// Settings the line refuses leave nothing open or started; the object takes
// a later start as a new one does.
TEST_F(CompanionFakeTest, OpenPortPathAtKeepsNoLineThatRefusesItsSettings) {
    PortProbe port;
    fake().Fail(Op::SetCommState);
    EXPECT_EQ(QelUart_OpenPortPathAt(&port, "/dev/ttyUSB0", 9600, 7, 2, 0, 0), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(fake().Count(Op::CreateThread), 0);
    EXPECT_EQ(QelUart_OpenPortPathAt(&port, "/dev/ttyUSB9", 9600, 7, 2, 0, 0), 0);
    EXPECT_EQ(QelUart_OpenPortPathAt(nullptr, "/dev/ttyUSB0", 9600, 7, 2, 0, 0), 0);
    EXPECT_EQ(QelUart_OpenPortPathAt(&port, nullptr, 9600, 7, 2, 0, 0), 0);
    ASSERT_EQ(qel_uart::OpenPortPathAt(port, "/dev/ttyUSB0", 9600, 7, 2, 0), 1);
    // A started object is left as it is.
    EXPECT_EQ(QelUart_OpenPortPathAt(&port, "/dev/ttyUSB0", 9600, 7, 2, 0, 0), 0);
    EXPECT_EQ(QelUart_OpenPortPathAt(&port, "/dev/ttyUSB0", 9600, 7, 2, 0, QEL_LINE_NO_READER),
              0);
    EXPECT_EQ(port.Started(), 1);
    EXPECT_EQ(port.ClosePort(), 1);
}

TEST_F(CompanionFakeTest, OpenPortPathStartsNothingWhenTheLineDoesNotOpen) {
    PortProbe port;
    EXPECT_EQ(QelUart_OpenPortPath(&port, "/dev/ttyUSB9"), 0);
    EXPECT_EQ(QelUart_OpenPortPath(&port, nullptr), 0);
    EXPECT_EQ(QelUart_OpenPortPath(nullptr, "/dev/ttyUSB0"), 0);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(fake().Count(Op::CreateThread), 0);
    EXPECT_EQ(port.ClosePort(), 0);
}

TEST_F(CompanionFakeTest, OpenPortPathReplacesALineTheHostOpened) {
    PortProbe port;
    ASSERT_EQ(qel_uart::Open(port, "/dev/ttyUSB0"), 1);
    HANDLE first = port.Line();
    ASSERT_EQ(QelUart_OpenPortPath(&port, "\\\\.\\COM12"), 1);
    EXPECT_NE(port.Line(), first);
    EXPECT_STREQ(port.PortName(), "\\\\.\\COM12");
    // The first line was closed, not leaked: the stop event, the reader and
    // the new line are what is left open.
    EXPECT_EQ(fake().OpenHandles(), 3);
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_EQ(fake().OpenHandles(), 1);

    // A held line that cannot be closed is not replaced.
    ASSERT_EQ(qel_uart::Open(port, "/dev/ttyUSB0"), 1);
    fake().Fail(Op::CloseHandle);
    EXPECT_EQ(QelUart_OpenPortPath(&port, "\\\\.\\COM12"), 0);
    EXPECT_EQ(port.Started(), 0);
    EXPECT_STREQ(port.PortName(), "/dev/ttyUSB0");
}

TEST_F(CompanionFakeTest, LineHungUpAsksTheLineWithAReadOfNothing) {
    PortProbe port;
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);  // no line
    EXPECT_EQ(QelUart_LineHungUp(nullptr), 0);
    EXPECT_EQ(fake().Count(Op::ReadFile), 0);
    ASSERT_EQ(qel_uart::Open(port, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    fake().Fail(Op::ReadFile);
    EXPECT_EQ(QelUart_LineHungUp(&port), 1);
    const std::vector<Call> reads = fake().Calls(Op::ReadFile);
    ASSERT_EQ(reads.size(), 2u);
    for (const Call& read : reads) EXPECT_EQ(read.bytesAsked, 0u);  // no bytes asked for
}

// The reader's way of waiting: a new object takes the platform's default; a
// started reader follows a change from its next pass, setting the line's
// read time-outs to wait for the first byte or to return at once. An object
// without pool memory has no state to keep the choice and polls.
TEST_F(CompanionFakeTest, TheReaderFollowsTheWayOfWaitingSetForIt) {
    EXPECT_EQ(QelUart_SetWakeOnInput(nullptr, 1), 0);
    EXPECT_EQ(QelUart_WakeOnInput(nullptr), 0);
    for (bool byDefault : {false, true}) {
        fake().WakeOnInputByDefault(byDefault);
        PortProbe made;
        EXPECT_EQ(QelUart_WakeOnInput(&made), byDefault ? 1 : 0);
    }
    fake().WakeOnInputByDefault(false);
    fake().RealSleep(true);
    PortProbe port;
    ASSERT_EQ(port.OpenPort(7), 1);
    auto lastReadWait = [&]() -> long {
        const std::vector<Call> set = fake().Calls(Op::SetCommTimeouts);
        if (set.empty()) return -1;
        const COMMTIMEOUTS& t = set.back().timeouts;
        return t.ReadTotalTimeoutMultiplier == MAXDWORD ? static_cast<long>(t.ReadTotalTimeoutConstant)
                                                         : 0;
    };
    // OpenPort's own time-outs return at once.
    EXPECT_EQ(lastReadWait(), 0);
    EXPECT_EQ(QelUart_SetWakeOnInput(&port, 1), 1);
    EXPECT_EQ(QelUart_WakeOnInput(&port), 1);
    EXPECT_TRUE(WaitFor([&] { return lastReadWait() == 10; }));
    EXPECT_EQ(QelUart_SetWakeOnInput(&port, 0), 1);
    EXPECT_EQ(QelUart_WakeOnInput(&port), 0);
    EXPECT_TRUE(WaitFor([&] { return lastReadWait() == 0; }));
    EXPECT_EQ(port.ClosePort(), 1);

    fake().Fail(Op::Alloc);  // the pool's memory
    PortProbe bare;
    EXPECT_EQ(QelUart_SetWakeOnInput(&bare, 1), 0);
    EXPECT_EQ(QelUart_WakeOnInput(&bare), 0);
}

TEST_F(CompanionFakeTest, TheListNamesTheFakesPortsByComNumber) {
    PortProbe holder;
    ASSERT_EQ(qel_uart::Open(holder, "\\\\.\\COM12"), 1);
    QelPortInfo ports[4];
    ASSERT_EQ(QelUart_ListPorts(ports, 4), 3);
    EXPECT_EQ(ports[0].nComNumber, 7);
    EXPECT_EQ(ports[1].nComNumber, 12);
    EXPECT_EQ(ports[1].nBusy, 1);
    EXPECT_EQ(ports[0].nBusy, 0);
    EXPECT_STREQ(ports[2].szPath, "/dev/ttyUSB0");
    EXPECT_EQ(ports[2].nComNumber, 0);
    // Opening nothing: the only CreateFileA is the holder's.
    EXPECT_EQ(fake().Count(Op::CreateFileA), 1);
}

TEST_F(CompanionFakeTest, VersionMatchesTheProject) {
    int major = -1, minor = -1, patch = -1;
    EXPECT_STREQ(QelUart_Version(&major, &minor, &patch), QEL_TEST_PROJECT_VERSION);
    EXPECT_STREQ(QEL_UART_VERSION, QEL_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              QEL_TEST_PROJECT_VERSION);
    EXPECT_EQ(QEL_UART_VERSION_NUMBER, major * 10000 + minor * 100 + patch);
    EXPECT_STREQ(QelUart_Version(nullptr, nullptr, nullptr), QEL_UART_VERSION);
}

// The const forms take what C++17 will not pass to char* and unsigned char*.
TEST_F(CompanionFakeTest, ConstOverloadsGiveTheMembersResults) {
    PortProbe port;
    EXPECT_EQ(qel_uart::Open(port, "/dev/ttyUSB0"), 1);
    static const unsigned char lesk[20] = {0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 20,
                                           0,    0, 0, 0x10, 0, 0, 0, 0, 0x03, 0x22};
    unsigned char copy[20];
    memcpy(copy, lesk, sizeof copy);
    EXPECT_EQ(qel_uart::Check_Lesk(port, lesk, 20), 1);
    EXPECT_EQ(qel_uart::Check_Lesk(port, lesk, 20), port.Check_Lesk(copy, 20));
    EXPECT_EQ(qel_uart::CalcCheckSum(port, lesk + 13, 1), 0x22);
    const unsigned short vamo = qel_uart::CalcVamoCheckSum(port, lesk, lesk + 12, 8);
    EXPECT_EQ(vamo, port.CalcVamoCheckSum(copy, copy + 12, 8));
    EXPECT_EQ(qel_uart::Check_Vamo(port, lesk, 8), port.Check_Vamo(copy, 8));
    EXPECT_EQ(qel_uart::WritePortData(port, lesk, sizeof lesk), sizeof lesk);
    ASSERT_EQ(fake().Writes().size(), 1u);
    EXPECT_EQ(fake().Writes()[0], std::vector<unsigned char>(lesk, lesk + 20));
    EXPECT_EQ(memcmp(copy, lesk, sizeof copy), 0);
}

}  // namespace
