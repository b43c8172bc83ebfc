// The backend's line calls on a device server's URL, called directly: over
// RFC 2217 GetCommState reports what ser2net confirmed, data size and parity
// included, which the pty behind it cannot show (line_ser2net_test.cpp
// checks the rate and stop bits there); over raw TCP it gives back what
// SetCommState set.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"
#include "served_device.h"

namespace {

HANDLE OpenLine(const std::string& url) {
    return CreateFileA(url.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct CommCase {
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
};

void PrintTo(const CommCase& c, std::ostream* out) {
    *out << c.baud << " " << int(c.byteSize) << "/" << int(c.parity) << "/" << int(c.stopBits);
}

DCB DcbOf(const CommCase& c) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = c.baud;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = c.byteSize;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stopBits;
    return dcb;
}

// The line's settings as GetCommState reports them match `c`.
void ExpectCommState(HANDLE line, const CommCase& c) {
    DCB got{};
    got.DCBlength = sizeof got;
    ASSERT_TRUE(GetCommState(line, &got));
    EXPECT_EQ(got.BaudRate, c.baud);
    EXPECT_EQ(got.ByteSize, c.byteSize);
    EXPECT_EQ(got.Parity, c.parity);
    EXPECT_EQ(got.StopBits, c.stopBits);
    EXPECT_EQ(got.fOutxCtsFlow, 0u);
    EXPECT_EQ(got.fOutX, 0u);
    EXPECT_EQ(got.fInX, 0u);
}

class Ser2netCommStateTest : public ::testing::TestWithParam<CommCase> {};

TEST_P(Ser2netCommStateTest, GetCommStateReportsWhatTheServerConfirmed) {
    const CommCase& c = GetParam();
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Rfc2217));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    DCB set = DcbOf(c);
    EXPECT_TRUE(SetCommState(line, &set));
    ExpectCommState(line, c);
    EXPECT_TRUE(CloseHandle(line));
}

INSTANTIATE_TEST_SUITE_P(Settings, Ser2netCommStateTest,
                         ::testing::Values(CommCase{9600, 8, NOPARITY, ONESTOPBIT},
                                           CommCase{19200, 7, EVENPARITY, TWOSTOPBITS},
                                           CommCase{57600, 8, ODDPARITY, ONESTOPBIT},
                                           CommCase{4800, 7, MARKPARITY, ONESTOPBIT},
                                           CommCase{115200, 6, SPACEPARITY, TWOSTOPBITS},
                                           CommCase{230400, 5, NOPARITY, ONESTOPBIT}));

// ser2net on a pty never answers DTR or RTS (the pty has no modem lines):
// the line reports them as last asked.
TEST(Ser2netModemLinesTest, DtrAndRtsAreReportedAsLastAsked) {
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Rfc2217));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    DCB set = DcbOf(CommCase{115200, 8, NOPARITY, TWOSTOPBITS});
    ASSERT_TRUE(SetCommState(line, &set));
    struct Step {
        DWORD function;
        DWORD dtr;
        DWORD rts;
    };
    const Step steps[] = {
        {CLRDTR, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
        {CLRRTS, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {SETDTR, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {SETRTS, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("EscapeCommFunction " + std::to_string(step.function));
        EXPECT_TRUE(EscapeCommFunction(line, step.function));
        DCB got{};
        got.DCBlength = sizeof got;
        ASSERT_TRUE(GetCommState(line, &got));
        EXPECT_EQ(got.fDtrControl, step.dtr);
        EXPECT_EQ(got.fRtsControl, step.rts);
        EXPECT_EQ(got.BaudRate, 115200u) << "the settings went with the modem line";
    }
    EXPECT_TRUE(CloseHandle(line));
}

// Raw TCP carries no settings: the line keeps the host's.
TEST(Ser2netRawCommStateTest, GetCommStateGivesBackWhatWasSet) {
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Tcp));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    ASSERT_TRUE(served.Ready());
    for (const CommCase& c : {CommCase{9600, 7, EVENPARITY, TWOSTOPBITS},
                              CommCase{1200, 8, NOPARITY, ONESTOPBIT}}) {
        SCOPED_TRACE(c.baud);
        DCB set = DcbOf(c);
        EXPECT_TRUE(SetCommState(line, &set));
        ExpectCommState(line, c);
    }
    EXPECT_TRUE(CloseHandle(line));
}

}  // namespace
