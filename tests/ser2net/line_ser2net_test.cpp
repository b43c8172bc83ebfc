// The line operations through ser2net: settings that the host gives reach
// the pty on the far side (rfc2217://) or stay with the host (tcp://), a
// clean-up discards what the device sent before it and nothing after, and
// the calls that may run beside the reader return while it waits.
#include <gtest/gtest.h>

#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "served_device.h"
#include "wait_for.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Settings {
    unsigned long baud;
    speed_t speed;  // its termios constant
    unsigned char byteSize;
    unsigned char parity;
    unsigned char stopBits;  // 0 one, 2 two
};

struct SettingsCase {
    Settings settings;
    bool atOpen;  // given to QelUart_OpenPortPathAt, else to SetState after the open
};

void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.settings.baud << " " << int(c.settings.byteSize) << "/" << int(c.settings.parity)
         << "/" << int(c.settings.stopBits) << (c.atOpen ? " at open" : " by SetState");
}

// A Linux pty keeps 8 data bits and no parity whatever it is asked (its
// driver forces them), so only the rate and the stop bits show there; the
// rest the server confirms (see the backend test).
bool PtyShows(int master, const Settings& s) {
    termios tio;
    if (tcgetattr(master, &tio) != 0) return false;
    return cfgetospeed(&tio) == s.speed && cfgetispeed(&tio) == s.speed &&
           ((tio.c_cflag & CSTOPB) != 0) == (s.stopBits == 2);
}

std::string PtyRate(int master) {
    termios tio;
    if (tcgetattr(master, &tio) != 0) return "no termios";
    return "speed code " + std::to_string(cfgetospeed(&tio)) +
           ((tio.c_cflag & CSTOPB) ? ", two stop bits" : ", one stop bit");
}

class Ser2netSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Ser2netSettingsTest, TheSettingsReachThePtyBehindTheServer) {
    const SettingsCase& c = GetParam();
    const Settings& s = c.settings;
    ServedDevice served;
    const std::string url = served.Url(Scheme::Rfc2217);
    CQel_Uart port;
    if (c.atOpen) {
        ASSERT_EQ(QelUart_OpenPortPathAt(&port, url.c_str(), s.baud, s.byteSize, s.parity,
                                         s.stopBits, 0),
                  1)
            << served.server.Log();
    } else {
        ASSERT_EQ(QelUart_OpenPortPath(&port, url.c_str()), 1) << served.server.Log();
        ASSERT_EQ(port.SetState(s.baud, s.byteSize, s.parity, s.stopBits), 1);
    }
    // The server answers once it has set the device; the look is bounded
    // all the same.
    EXPECT_TRUE(WaitFor([&] { return PtyShows(served.device.MasterFd(), s); }, seconds(2)))
        << PtyRate(served.device.MasterFd());
    EXPECT_EQ(port.ClosePort(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, Ser2netSettingsTest,
                         ::testing::Values(SettingsCase{{9600, B9600, 8, 0, 0}, false},
                                           SettingsCase{{19200, B19200, 7, 2, 2}, false},
                                           SettingsCase{{57600, B57600, 8, 1, 0}, false},
                                           SettingsCase{{1200, B1200, 8, 0, 2}, false},
                                           SettingsCase{{460800, B460800, 8, 0, 2}, false},
                                           SettingsCase{{38400, B38400, 8, 0, 0}, true},
                                           SettingsCase{{2400, B2400, 7, 1, 2}, true}));

// On a raw line the settings are the host's alone: they succeed and the
// device keeps the server's.
TEST(Ser2netRawSettingsTest, SettingsSucceedAndTheDeviceKeepsTheServers) {
    ServedDevice served;
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPath(&port, served.Url(Scheme::Tcp).c_str()), 1)
        << served.server.Log();
    ASSERT_TRUE(served.Ready());
    EXPECT_EQ(port.SetState(9600, 7, 2, 0), 1);
    EXPECT_EQ(port.SetState(1200, 8, 0, 2), 1);
    termios tio;
    ASSERT_EQ(tcgetattr(served.device.MasterFd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200))
        << PtyRate(served.device.MasterFd());
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(port.ClosePort(), 1);
}

struct BesideCase {
    Scheme scheme;
    bool waiting;  // the reader waits for input, else it polls
};

void PrintTo(const BesideCase& c, std::ostream* out) {
    *out << SchemeName(c.scheme) << (c.waiting ? " waiting" : " polling");
}

class Ser2netBesideTheReaderTest : public ::testing::TestWithParam<BesideCase> {};

// On an idle line the waiting reader sits in a read for as long as nothing
// comes; the calls a host makes beside it must not wait for that read.
// Bounded generously: SetState waits for the server's answers.
TEST_P(Ser2netBesideTheReaderTest, LineCallsReturnWhileTheReaderWaitsOnAnIdleLine) {
    const BesideCase& c = GetParam();
    ServedDevice served;
    CQel_Uart port;
    ASSERT_EQ(QelUart_SetWakeOnInput(&port, c.waiting ? 1 : 0), 1);
    ASSERT_EQ(QelUart_OpenPortPath(&port, served.Url(c.scheme).c_str()), 1)
        << served.server.Log();
    ASSERT_TRUE(served.Ready());

    int hungUp = -1;
    int set = -1;
    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"QelUart_LineHungUp", [&] { hungUp = QelUart_LineHungUp(&port); }},
        {"CleanUp", [&] { port.CleanUp(); }},
        {"SetState", [&] { set = port.SetState(9600, 8, 0, 0); }},
    };
    for (const Call& call : calls) {
        std::this_thread::sleep_for(milliseconds(100));  // the reader is back in its read
        EXPECT_TRUE(ReturnsWithin(milliseconds(1500), served.device, call.run))
            << call.name << " did not return within 1.5 s beside the reader";
    }
    EXPECT_EQ(hungUp, 0);
    EXPECT_EQ(set, 1);
    EXPECT_EQ(port.ClosePort(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, Ser2netBesideTheReaderTest,
                         ::testing::Values(BesideCase{Scheme::Rfc2217, true},
                                           BesideCase{Scheme::Rfc2217, false},
                                           BesideCase{Scheme::Tcp, true},
                                           BesideCase{Scheme::Tcp, false}),
                         [](const ::testing::TestParamInfo<BesideCase>& param) {
                             return std::string(SchemeName(param.param.scheme)) +
                                    (param.param.waiting ? "Waiting" : "Polling");
                         });

class Ser2netPurgeTest : public ::testing::TestWithParam<Scheme> {};

// Without a reader, the host reads the line's bytes itself: what the device
// sent before the clean-up is gone, what it sends after comes whole.
TEST_P(Ser2netPurgeTest, CleanUpDiscardsWhatCameBeforeAndKeepsWhatComesAfter) {
    ServedDevice served;
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPathAt(&port, served.Url(GetParam()).c_str(), 115200, 8, 0, 2,
                                     QEL_LINE_NO_READER),
              1)
        << served.server.Log();
    ASSERT_TRUE(served.Ready());

    // Stale bytes, given time to cross the connection and wait at the host.
    served.device.Send(LineFrame(600, 1, 41));
    served.device.Send(Head(LineFrame(300, 2, 41), 100));
    std::this_thread::sleep_for(milliseconds(200));
    // Over RFC 2217 the clean-up returns once the server has purged, so the
    // device's next bytes, sent at once, are kept.
    port.CleanUp();
    const Bytes after = TelnetLookalikeFrame(500, 3, 41);
    served.device.Send(after);

    // Everything that comes until the line has been quiet for 100 ms after
    // the frame's length, within 3 s.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + seconds(3);
    auto lastBytes = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        unsigned char buffer[2048];
        const int n = QelUart_ReadLineBytes(&port, buffer, sizeof buffer);
        ASSERT_GE(n, 0) << "the read failed";
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            lastBytes = std::chrono::steady_clock::now();
        } else if (got.size() >= after.size() &&
                   std::chrono::steady_clock::now() - lastBytes > milliseconds(100)) {
            break;
        } else {
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    EXPECT_EQ(got, after) << got.size() << " bytes after the clean-up";
    EXPECT_EQ(port.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, Ser2netPurgeTest, ::testing::Values(Scheme::Rfc2217, Scheme::Tcp),
                         [](const ::testing::TestParamInfo<Scheme>& param) {
                             return std::string(SchemeName(param.param));
                         });

}  // namespace
