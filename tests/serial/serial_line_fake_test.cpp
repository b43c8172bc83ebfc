// The serial line operations against the scripted kernel: the exact calls,
// values and order, and the failures a real line cannot produce on demand.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_test.h"
#include "line_frames.h"
#include "port_probe.h"

namespace {

using qel_fake::Call;
using qel_fake::Op;

const char kCom4[] = "\\\\.\\COM4";

std::string Com(int n) { return "\\\\.\\COM" + std::to_string(n); }

class SerialLineFakeTest : public FakeTest {
protected:
    // Open takes a mutable path.
    static int Open(CQel_Uart& port, const std::string& path) {
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back('\0');
        return port.Open(buffer.data());
    }

    // Every call recorded from now on is reported by Since.
    void Mark() { mark_ = fake().Calls().size(); }
    std::vector<Call> Since() const {
        std::vector<Call> all = qel_fake::Fake().Calls();
        return std::vector<Call>(all.begin() + static_cast<long>(mark_), all.end());
    }
    std::vector<Op> OpsSince() const {
        std::vector<Op> ops;
        for (const Call& call : Since()) ops.push_back(call.op);
        return ops;
    }

    static void ExpectExclusiveOpen(const Call& call, const std::string& path) {
        EXPECT_EQ(call.op, Op::CreateFileA);
        EXPECT_EQ(call.text, path);
        EXPECT_EQ(call.access, 0xC0000000u);  // read and write
        EXPECT_EQ(call.shareMode, 0u);       // no sharing
        EXPECT_EQ(call.attributes, 0x80u);   // normal attributes
    }

private:
    size_t mark_ = 0;
};

TEST_F(SerialLineFakeTest, OpenTakesTheLineExclusivelyAndRaisesDtr) {
    fake().AddPort(kCom4);
    PortProbe port;
    Mark();
    ASSERT_EQ(Open(port, kCom4), 1);
    std::vector<Call> calls = Since();
    ASSERT_EQ(calls.size(), 2u);
    ExpectExclusiveOpen(calls[0], kCom4);
    EXPECT_EQ(port.Line(), calls[0].handle);
    EXPECT_EQ(calls[1].op, Op::EscapeCommFunction);
    EXPECT_EQ(calls[1].handle, port.Line());
    EXPECT_EQ(calls[1].function, 5u);  // SETDTR
    EXPECT_STREQ(port.PortName(), kCom4);
    EXPECT_EQ(port.IsOpen(), 1);
}

TEST_F(SerialLineFakeTest, FailedOpenHoldsNoLineAndKeepsTheName) {
    fake().AddPort(kCom4);
    PortProbe holder;
    ASSERT_EQ(Open(holder, kCom4), 1);
    PortProbe port(holder);  // takes the name, not the line
    ASSERT_STREQ(port.PortName(), kCom4);

    Mark();
    EXPECT_EQ(Open(port, Com(9)), 0);      // no such port
    EXPECT_EQ(Open(port, kCom4), 0);       // held by the other object
    EXPECT_EQ(port.Line(), INVALID_HANDLE_VALUE);
    EXPECT_STREQ(port.PortName(), kCom4);
    EXPECT_EQ(OpsSince(), (std::vector<Op>{Op::CreateFileA, Op::CreateFileA}));
}

TEST_F(SerialLineFakeTest, PathsOverTwoHundredFiftyFiveCharactersAreRefusedUnopened) {
    const std::string longest(255, 'p');
    const std::string tooLong(256, 'p');
    fake().AddPort(longest);
    fake().AddPort(tooLong);

    PortProbe port;
    Mark();
    EXPECT_EQ(Open(port, tooLong), 0);
    EXPECT_EQ(port.Line(), INVALID_HANDLE_VALUE);
    EXPECT_STREQ(port.PortName(), "");
    EXPECT_TRUE(Since().empty());

    ASSERT_EQ(Open(port, longest), 1);
    EXPECT_EQ(std::string(port.PortName()), longest);
}

TEST_F(SerialLineFakeTest, CloseWithoutALineMakesNoCall) {
    PortProbe port;
    Mark();
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Close(), 1);
    EXPECT_TRUE(Since().empty());
}

TEST_F(SerialLineFakeTest, CloseReleasesTheLineAndEmptiesTheName) {
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    HANDLE line = port.Line();
    Mark();
    EXPECT_EQ(port.Close(), 1);
    std::vector<Call> calls = Since();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::CloseHandle);
    EXPECT_EQ(calls[0].handle, line);
    EXPECT_EQ(port.Line(), INVALID_HANDLE_VALUE);
    EXPECT_STREQ(port.PortName(), "");

    Mark();
    EXPECT_EQ(port.Close(), 1);
    EXPECT_TRUE(Since().empty());
}

TEST_F(SerialLineFakeTest, FailedCloseKeepsLineAndName) {
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    HANDLE line = port.Line();
    fake().Fail(Op::CloseHandle);
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.Line(), line);
    EXPECT_STREQ(port.PortName(), kCom4);
    // The line is still held and can be closed again.
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Line(), INVALID_HANDLE_VALUE);
}

TEST_F(SerialLineFakeTest, CleanUpClearsErrorsPurgesInputAndReturnsZero) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "both calls fail" : "both calls succeed");
        fake().Reset();
        fake().AddPort(kCom4);
        PortProbe port;
        ASSERT_EQ(Open(port, kCom4), 1);
        if (fail) {
            fake().Fail(Op::ClearCommError);
            fake().Fail(Op::PurgeComm);
        }
        Mark();
        EXPECT_EQ(port.CleanUp(), 0);
        std::vector<Call> calls = Since();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].op, Op::ClearCommError);
        EXPECT_EQ(calls[0].handle, port.Line());
        EXPECT_EQ(calls[1].op, Op::PurgeComm);
        EXPECT_EQ(calls[1].handle, port.Line());
        EXPECT_EQ(calls[1].flags, 8u);  // PURGE_RXCLEAR only
        EXPECT_EQ(calls[1].ok, !fail);
    }
}

TEST_F(SerialLineFakeTest, SetStateHandsOverTheWholeDcb) {
    static_assert(sizeof(DCB) == 28, "DCB layout");
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    Mark();
    ASSERT_EQ(port.SetState(115200, 8, 0, 2), 1);
    EXPECT_EQ(OpsSince(), (std::vector<Op>{Op::GetCommState, Op::SetCommState}));

    std::vector<Call> sets = fake().Calls(Op::SetCommState);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].handle, port.Line());
    // Little-endian, field by field: length 28, 115200 bit/s, flags 0x1011
    // (binary, DTR enabled, RTS enabled), reserved, XonLim 2048, XoffLim 512,
    // 8 bits, no parity, two stop bits, XON 0x11, XOFF 0x13, the rest 0.
    const unsigned char expected[28] = {
        28,   0,    0, 0, 0x00, 0xC2, 0x01, 0x00, 0x11, 0x10, 0x00, 0x00, 0, 0,
        0x00, 0x08, 0x00, 0x02, 8, 0, 2, 0x11, 0x13, 0, 0, 0, 0, 0};
    unsigned char actual[28];
    std::memcpy(actual, &sets[0].dcb, sizeof actual);
    EXPECT_EQ(std::vector<unsigned char>(actual, actual + 28),
              std::vector<unsigned char>(expected, expected + 28));
}

TEST_F(SerialLineFakeTest, SetStatePassesLineParametersUnchecked) {
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    ASSERT_EQ(port.SetState(123, 9, 7, 1), 1);
    DCB dcb = fake().Calls(Op::SetCommState).at(0).dcb;
    EXPECT_EQ(dcb.BaudRate, 123u);
    EXPECT_EQ(dcb.ByteSize, 9);
    EXPECT_EQ(dcb.Parity, 7);
    EXPECT_EQ(dcb.StopBits, 1);
    EXPECT_EQ(dcb.fParity, 0u);  // parity is never checked on input
}

TEST_F(SerialLineFakeTest, SetStateFailsWithoutACommunicationsDeviceOrItsConsent) {
    fake().AddPort(kCom4);
    PortProbe port;
    EXPECT_EQ(port.SetState(115200, 8, 0, 2), 0);  // no line at all
    EXPECT_EQ(fake().Count(Op::SetCommState), 0);

    ASSERT_EQ(Open(port, kCom4), 1);
    fake().Fail(Op::GetCommState);
    EXPECT_EQ(port.SetState(115200, 8, 0, 2), 0);
    EXPECT_EQ(fake().Count(Op::SetCommState), 0);

    fake().Fail(Op::SetCommState);
    EXPECT_EQ(port.SetState(115200, 8, 0, 2), 0);
    EXPECT_EQ(fake().Count(Op::SetCommState), 1);
}

TEST_F(SerialLineFakeTest, SetTimeoutRecordsAnyValueAndSetsTheSameTimeouts) {
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    ASSERT_EQ(port.SetState(115200, 8, NOPARITY, TWOSTOPBITS), 1);
    for (unsigned long value : {0ul, 300ul, 900ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(value);
        Mark();
        EXPECT_NE(port.SetTimeout(value), 0);
        EXPECT_EQ(port.Timeout(), static_cast<DWORD>(value));
        std::vector<Call> calls = Since();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].op, Op::GetCommState);
        EXPECT_EQ(calls[1].op, Op::SetCommTimeouts);
        EXPECT_EQ(calls[1].handle, port.Line());
        EXPECT_EQ(calls[1].timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
        EXPECT_EQ(calls[1].timeouts.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(calls[1].timeouts.ReadTotalTimeoutConstant, 0u);
        EXPECT_EQ(calls[1].timeouts.WriteTotalTimeoutMultiplier, 0u);
        // 1024 bytes of 11 bits at 115200 bit/s take 98 ms, plus 100 ms.
        EXPECT_EQ(calls[1].timeouts.WriteTotalTimeoutConstant, 198u);
    }
}

// A write ends once the longest frame's time on the wire at the line's
// settings, plus 100 ms, has passed: a line that stops draining never holds a
// send, or the reader's resend, without bound.
TEST_F(SerialLineFakeTest, TheWriteTimeOutFollowsTheLineSettings) {
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
        DWORD expected;  // 100 + ceil(1024 * bits per byte * 1000 / baud)
    } const cases[] = {
        {115200, 8, NOPARITY, TWOSTOPBITS, 198},  // 11 bits
        {115200, 8, NOPARITY, ONESTOPBIT, 189},   // 10 bits
        {19200, 8, NOPARITY, ONESTOPBIT, 634},
        {9600, 7, EVENPARITY, ONESTOPBIT, 1167},  // 10 bits
        {9600, 8, ODDPARITY, ONE5STOPBITS, 1380},  // 12 bits, 1.5 taken as 2
        {0, 0, 0, 0, 198},  // a line that reports no settings: 115200 8N2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        fake().Reset();
        fake().AddPort(kCom4);
        PortProbe port;
        ASSERT_EQ(Open(port, kCom4), 1);
        if (c.baud != 0) {
            ASSERT_EQ(port.SetState(c.baud, c.size, c.parity, c.stop), 1);
        } else {
            fake().Fail(Op::GetCommState);
        }
        EXPECT_NE(port.SetTimeout(300), 0);
        std::vector<Call> set = fake().Calls(Op::SetCommTimeouts);
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(set[0].timeouts.WriteTotalTimeoutConstant, c.expected);
    }
}

TEST_F(SerialLineFakeTest, SetTimeoutStoresItsValueEvenWhenTheLineRefuses) {
    fake().AddPort(kCom4);
    PortProbe port;
    ASSERT_EQ(Open(port, kCom4), 1);
    fake().Fail(Op::SetCommTimeouts);
    EXPECT_EQ(port.SetTimeout(777), 0);
    EXPECT_EQ(port.Timeout(), 777u);

    PortProbe closed;
    EXPECT_EQ(closed.SetTimeout(5), 0);
    EXPECT_EQ(closed.Timeout(), 5u);
}

TEST_F(SerialLineFakeTest, OpenKnownPortOpensConfiguresAndPauses) {
    for (int n : {12, 3}) {
        SCOPED_TRACE(n);
        fake().Reset();
        fake().AddPort(Com(n));
        PortProbe port;
        Mark();
        EXPECT_EQ(port.OpenKnownPort(n, 9600, 7, 2, 0, 250), n);
        std::vector<Call> calls = Since();
        EXPECT_EQ(OpsSince(),
                  (std::vector<Op>{Op::CreateFileA, Op::EscapeCommFunction, Op::GetCommState,
                                   Op::SetCommState, Op::GetCommState, Op::SetCommTimeouts,
                                   Op::Sleep}));
        ASSERT_EQ(calls.size(), 7u);
        ExpectExclusiveOpen(calls[0], Com(n));
        EXPECT_EQ(calls[3].dcb.BaudRate, 9600u);
        EXPECT_EQ(calls[3].dcb.ByteSize, 7);
        EXPECT_EQ(calls[3].dcb.Parity, 2);
        EXPECT_EQ(calls[3].dcb.StopBits, 0);
        // The write time-out is taken from the settings just applied.
        EXPECT_EQ(calls[5].timeouts.WriteTotalTimeoutConstant, 1167u);
        EXPECT_EQ(calls[6].milliseconds, 50u);
        EXPECT_EQ(port.Timeout(), 250u);
        EXPECT_STREQ(port.PortName(), Com(n).c_str());
    }
}

TEST_F(SerialLineFakeTest, OpenKnownPortReportsTheLineOpenWhateverTheSettingsGave) {
    for (Op refused : {Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts}) {
        SCOPED_TRACE(qel_fake::OpName(refused));
        fake().Reset();
        fake().AddPort(Com(7));
        fake().Fail(refused);
        PortProbe port;
        EXPECT_EQ(port.OpenKnownPort(7, 115200, 8, 0, 2, 300), 7);
        EXPECT_EQ(port.IsOpen(), 1);
        EXPECT_EQ(port.Timeout(), 300u);
        std::vector<Call> sleeps = fake().Calls(Op::Sleep);
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sleeps[0].milliseconds, 50u);
    }
}

TEST_F(SerialLineFakeTest, OpenKnownPortBuildsThePathOfAnyNumber) {
    struct Case {
        int port;
        const char* path;
    };
    for (const Case& c : {Case{0, "\\\\.\\COM0"}, Case{-7, "\\\\.\\COM-7"},
                          Case{INT_MIN, "\\\\.\\COM-2147483648"},
                          Case{INT_MAX, "\\\\.\\COM2147483647"}}) {
        SCOPED_TRACE(c.path);
        fake().Reset();
        PortProbe port;
        Mark();
        EXPECT_EQ(port.OpenKnownPort(c.port, 115200, 8, 0, 2, 300), 0);
        std::vector<Call> calls = Since();
        ASSERT_EQ(calls.size(), 1u);  // nothing after the failed open
        ExpectExclusiveOpen(calls[0], c.path);
    }
    // Success reports the number itself, so a negative one comes back as is.
    fake().Reset();
    fake().AddPort("\\\\.\\COM-7");
    PortProbe port;
    EXPECT_EQ(port.OpenKnownPort(-7, 115200, 8, 0, 2, 300), -7);
}

TEST_F(SerialLineFakeTest, OpenCommPortOpensTheStoredPortAndLeaves900) {
    std::vector<std::vector<Op>> sequences;
    for (int unused : {0, 1000, -1}) {
        SCOPED_TRACE(unused);
        fake().Reset();
        fake().AddPort(Com(5));
        PortProbe port;
        port.SetPortNumber(5);
        Mark();
        EXPECT_EQ(port.OpenCommPort(115200, 8, 0, 2, unused), 5);
        EXPECT_EQ(port.Timeout(), 900u);
        std::vector<Call> calls = Since();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].text, Com(5));
        EXPECT_EQ(fake().Count(Op::SetCommTimeouts), 2);
        sequences.push_back(OpsSince());
    }
    // The fifth argument changes nothing.
    EXPECT_EQ(sequences[1], sequences[0]);
    EXPECT_EQ(sequences[2], sequences[0]);
}

TEST_F(SerialLineFakeTest, OpenCommPortFailsWhenThePortDoesNotOpen) {
    PortProbe port;
    port.SetPortNumber(5);
    port.SetTimeout(42);
    Mark();
    EXPECT_EQ(port.OpenCommPort(115200, 8, 0, 2, 0), 0);
    EXPECT_EQ(OpsSince(), (std::vector<Op>{Op::CreateFileA}));
    EXPECT_EQ(port.Timeout(), 42u);
}

TEST_F(SerialLineFakeTest, GetPortCountProbesOneToSixteenInOrder) {
    for (int n : {1, 3, 10, 16}) fake().AddPort(Com(n));
    PortProbe port;
    Mark();
    unsigned char ports[24];
    std::memset(ports, 0xEE, sizeof ports);
    EXPECT_EQ(port.GetPortCount(ports), 4);
    EXPECT_EQ(std::vector<unsigned char>(ports, ports + 4),
              (std::vector<unsigned char>{0x01, 0x03, 0x0A, 0x10}));
    for (size_t i = 4; i < sizeof ports; ++i) EXPECT_EQ(ports[i], 0xEE) << i;

    // Sixteen exclusive probes, ascending; each that opened is closed at once.
    std::vector<Call> calls = Since();
    std::vector<HANDLE> opened;
    int probe = 0;
    for (const Call& call : calls) {
        if (call.op == Op::CreateFileA) {
            ExpectExclusiveOpen(call, Com(++probe));
            if (call.ok) opened.push_back(call.handle);
        } else {
            ASSERT_EQ(call.op, Op::CloseHandle);
            ASSERT_FALSE(opened.empty());
            EXPECT_EQ(call.handle, opened.back());
        }
    }
    EXPECT_EQ(probe, 16);
    EXPECT_EQ(fake().Count(Op::CloseHandle), 4);
    EXPECT_EQ(port.Line(), INVALID_HANDLE_VALUE);
}

TEST_F(SerialLineFakeTest, GetPortCountSkipsTheLineThisObjectHolds) {
    for (int n : {1, 3, 10, 16}) fake().AddPort(Com(n));
    PortProbe port;
    ASSERT_EQ(port.OpenKnownPort(3, 115200, 8, 0, 2, 300), 3);
    HANDLE line = port.Line();
    const PortList listed = ListPorts(port);
    EXPECT_EQ(listed.count, 3);
    EXPECT_EQ(Head(listed.bytes, 4), (Bytes{0x01, 0x0A, 0x10, 0xEE}));
    EXPECT_EQ(port.Line(), line);
    EXPECT_STREQ(port.PortName(), Com(3).c_str());
}

}  // namespace
