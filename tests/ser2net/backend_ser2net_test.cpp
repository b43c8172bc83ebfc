// The backend's line calls on a device server's URL, called directly: over
// RFC 2217 the line's settings are what ser2net confirmed, data size and
// parity included, which the pty behind it cannot show
// (line_ser2net_test.cpp checks the rate and stop bits there); over raw TCP
// they are what was set.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"
#include "platform/line.h"
#include "qel_uart/qel_uart_ext.h"
#include "served_device.h"

namespace {

HANDLE OpenLine(const std::string& url) {
    return QelLineOpen(url.c_str());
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

QelLineSettings SettingsOf(const CommCase& c) {
    return QelLineSettings{c.baud, c.byteSize, c.parity, c.stopBits, QEL_FLOW_NONE, 1, 1};
}

// The line's settings as the line reports them match `c`.
void ExpectCommState(HANDLE line, const CommCase& c) {
    QelLineSettings got{};
    ASSERT_TRUE(QelLineGetSettings(line, &got));
    EXPECT_EQ(got.rate, c.baud);
    EXPECT_EQ(got.dataBits, c.byteSize);
    EXPECT_EQ(got.parity, c.parity);
    EXPECT_EQ(got.stopBits, c.stopBits);
    EXPECT_EQ(got.flow, QEL_FLOW_NONE);
}

class Ser2netCommStateTest : public ::testing::TestWithParam<CommCase> {};

TEST_P(Ser2netCommStateTest, TheSettingsAreWhatTheServerConfirmed) {
    const CommCase& c = GetParam();
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Rfc2217));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    QelLineSettings set = SettingsOf(c);
    EXPECT_TRUE(QelLineConfigure(line, &set));
    ExpectCommState(line, c);
    EXPECT_TRUE(QelLineClose(line));
}

INSTANTIATE_TEST_SUITE_P(Settings, Ser2netCommStateTest,
                         ::testing::Values(CommCase{9600, 8, kQelParityNone, kQelStopOne},
                                           CommCase{19200, 7, kQelParityEven, kQelStopTwo},
                                           CommCase{57600, 8, kQelParityOdd, kQelStopOne},
                                           CommCase{4800, 7, kQelParityMark, kQelStopOne},
                                           CommCase{115200, 6, kQelParitySpace, kQelStopTwo},
                                           CommCase{230400, 5, kQelParityNone, kQelStopOne}));

// ser2net on a pty never answers DTR or RTS (the pty has no modem lines):
// the line reports them as last asked.
TEST(Ser2netModemLinesTest, DtrAndRtsAreReportedAsLastAsked) {
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Rfc2217));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    QelLineSettings set = SettingsOf(CommCase{115200, 8, kQelParityNone, kQelStopTwo});
    ASSERT_TRUE(QelLineConfigure(line, &set));
    struct Step {
        QelModemLine which;
        int on;
        BYTE dtr;
        BYTE rts;
    };
    const Step steps[] = {
        {kQelDtr, 0, 0, 1},
        {kQelRts, 0, 0, 0},
        {kQelDtr, 1, 1, 0},
        {kQelRts, 1, 1, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.which == kQelDtr ? "DTR " : "RTS ") +
                     (step.on ? "raised" : "lowered"));
        EXPECT_TRUE(QelLineSetModem(line, step.which, step.on));
        QelLineSettings got{};
        ASSERT_TRUE(QelLineGetSettings(line, &got));
        EXPECT_EQ(got.dtr, step.dtr);
        EXPECT_EQ(got.rts, step.rts);
        EXPECT_EQ(got.rate, 115200u) << "the settings went with the modem line";
    }
    EXPECT_TRUE(QelLineClose(line));
}

// Raw TCP carries no settings: the line keeps the host's.
TEST(Ser2netRawCommStateTest, TheSettingsAreWhatWasSet) {
    ServedDevice served;
    HANDLE line = OpenLine(served.Url(Scheme::Tcp));
    ASSERT_NE(line, INVALID_HANDLE_VALUE) << served.server.Log();
    ASSERT_TRUE(served.Ready());
    for (const CommCase& c : {CommCase{9600, 7, kQelParityEven, kQelStopTwo},
                              CommCase{1200, 8, kQelParityNone, kQelStopOne}}) {
        SCOPED_TRACE(c.baud);
        QelLineSettings set = SettingsOf(c);
        EXPECT_TRUE(QelLineConfigure(line, &set));
        ExpectCommState(line, c);
    }
    EXPECT_TRUE(QelLineClose(line));
}

}  // namespace
