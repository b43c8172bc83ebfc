// The mapping of the line's settings to termios, checked from tables without
// a tty, on the settings that the library builds.
#include <gtest/gtest.h>
#include <qel_uart/qel_uart.h>

#include <cstring>
#include <vector>

#include "qel_uart/qel_uart_ext.h"
#include "platform/line.h"
#include "raw_termios.h"
#include "platform/posix/serial_settings.h"
#include "receive/line_setup.h"
#include "receive/receive_state.h"

namespace {

using qel_posix::SettingsToTermios;
using qel_posix::SpeedForBaud;
using qel_posix::TermiosToSettings;

// The settings that the library's SetState gives the line for these line
// parameters (DTR and RTS raised, no flow control): the mapping is checked
// on what the library really asks of the backend.
QelLineSettings LibrarySettings(DWORD baud, BYTE size, BYTE parity, BYTE stop) {
    QelAskedLine asked{};
    asked.baudRate = baud;
    asked.byteSize = size;
    asked.parity = parity;
    asked.stopBits = stop;
    asked.dtr = 1;
    asked.rts = 1;
    asked.asked = 1;
    asked.flow = QEL_FLOW_NONE;
    return QelAskedSettings(asked);
}

// A tty as a login shell leaves it: canonical, echoing, translating, with
// signals, flow control and input parity checks on, and parity enabled.
termios Cooked() {
    termios tio;
    // One test compares whole structs with memcmp, so members not set below need a defined value.
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = BRKINT | ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | INPCK | ISTRIP |
                  PARMRK | IGNPAR | IMAXBEL | IUCLC;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
    // Together these mean 7 bits with mark parity, and one stop bit because CSTOPB is absent.
    tio.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    tio.c_cc[VINTR] = 3;
    // On Linux c_cflag also holds rate bits, so the rate is set after the plain assignment above,
    // which would wipe it.
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    return tio;
}

TEST(SerialSettingsTest, LibrarySettingsGiveARawLineAt115200EightNoneTwo) {
    termios tio = Cooked();
    ASSERT_TRUE(SettingsToTermios(LibrarySettings(115200, 8, kQelParityNone, kQelStopTwo), tio));

    ExpectRawLineAt115200EightNoneTwo(tio);
    EXPECT_NE(tio.c_cflag & HUPCL, 0u);  // not the settings' business: kept
    EXPECT_EQ(tio.c_iflag, 0u);  // no translation, stripping, marking, checks or XON/XOFF
    EXPECT_EQ(tio.c_cc[VINTR], 3);  // other control characters are kept
}

TEST(SerialSettingsTest, LineParametersMapOntoTheControlFlags) {
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
        speed_t speed;
        tcflag_t cflags;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    };
    const Case cases[] = {
        {115200, 8, kQelParityNone, kQelStopTwo, B115200, CS8 | CSTOPB},
        {9600, 7, kQelParityEven, kQelStopOne, B9600, CS7 | PARENB},
        {300, 5, kQelParityOdd, kQelStopOne, B300, CS5 | PARENB | PARODD},
        {57600, 6, kQelParityMark, kQelStopTwo, B57600, CS6 | PARENB | PARODD | CMSPAR | CSTOPB},
        {4000000, 8, kQelParitySpace, kQelStopOne, B4000000, CS8 | PARENB | CMSPAR},
        {50, 8, kQelParityNone, kQelStopOne, B50, CS8},
        {921600, 7, kQelParityOdd, kQelStopTwo, B921600, CS7 | PARENB | PARODD | CSTOPB},
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << int(c.size) << " parity "
                                        << int(c.parity) << " stop " << int(c.stop));
        termios tio = Cooked();
        ASSERT_TRUE(SettingsToTermios(LibrarySettings(c.baud, c.size, c.parity, c.stop), tio));
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & mask, c.cflags);
        EXPECT_EQ(tio.c_iflag & INPCK, 0u);  // parity sent, never checked

        // Read back, the termios tells the same settings.
        QelLineSettings back;
        TermiosToSettings(tio, back);
        EXPECT_EQ(back.rate, c.baud);
        EXPECT_EQ(back.dataBits, c.size);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.stopBits, c.stop);
        EXPECT_EQ(back.flow, QEL_FLOW_NONE);
    }
}

TEST(SerialSettingsTest, EveryNamedRateRoundTrips) {
    const DWORD rates[] = {50,     75,     110,     134,     150,     200,     300,    600,
                           1200,   1800,   2400,    4800,    9600,    19200,   38400,  57600,
                           115200, 230400, 460800,  500000,  576000,  921600,  1000000,
                           1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (DWORD rate : rates) {
        SCOPED_TRACE(rate);
        termios tio = Cooked();
        ASSERT_TRUE(SettingsToTermios(LibrarySettings(rate, 8, kQelParityNone, kQelStopOne), tio));
        QelLineSettings back;
        TermiosToSettings(tio, back);
        EXPECT_EQ(back.rate, rate);
    }
}

TEST(SerialSettingsTest, CombinationsTheLineCannotTakeChangeNothing) {
    struct Case {
        const char* what;
        QelLineSettings asked;
    };
    std::vector<Case> cases = {
        {"1.5 stop bits", LibrarySettings(115200, 8, kQelParityNone, kQelStopOneAndHalf)},
        {"stop-bits code 3", LibrarySettings(115200, 8, kQelParityNone, 3)},
        {"byte size 9", LibrarySettings(115200, 9, kQelParityNone, kQelStopOne)},
        {"byte size 4", LibrarySettings(115200, 4, kQelParityNone, kQelStopOne)},
        {"byte size 0", LibrarySettings(115200, 0, kQelParityNone, kQelStopOne)},
        {"parity code 5", LibrarySettings(115200, 8, 5, kQelStopOne)},
        {"rate 0", LibrarySettings(0, 8, kQelParityNone, kQelStopOne)},
    };
    QelLineSettings unknownFlow = LibrarySettings(115200, 8, kQelParityNone, kQelStopOne);
    unknownFlow.flow = 3;
    cases.push_back({"flow control code 3", unknownFlow});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const termios before = Cooked();
        termios tio = before;
        EXPECT_FALSE(SettingsToTermios(c.asked, tio));
        EXPECT_EQ(std::memcmp(&tio, &before, sizeof tio), 0);
    }
}

TEST(SerialSettingsTest, RatesTermiosDoesNotNameKeepTheSpeedForTermios2) {
    // The backend sets these through termios2 after tcsetattr; the mapping
    // itself takes them and leaves the speed alone, with the rest set.
    for (DWORD rate : {14400u, 250000u, 256000u, 115201u, 12345u}) {
        SCOPED_TRACE(rate);
        termios tio = Cooked();
        speed_t speed;
        EXPECT_FALSE(SpeedForBaud(rate, speed));
        ASSERT_TRUE(SettingsToTermios(LibrarySettings(rate, 8, kQelParityNone, kQelStopTwo), tio));
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8 | CSTOPB));
        EXPECT_EQ(tio.c_lflag & ICANON, 0u);
    }
}

TEST(SerialSettingsTest, FlowControlMapsOntoTermiosAndBack) {
    struct Case {
        const char* what;
        BYTE flow;
        tcflag_t cflags;  // CRTSCTS
        tcflag_t iflags;  // IXON, IXOFF
    };
    const Case cases[] = {
        {"none", QEL_FLOW_NONE, 0, 0},
        {"RTS/CTS", QEL_FLOW_RTS_CTS, CRTSCTS, 0},
        {"XON/XOFF both ways", QEL_FLOW_XON_XOFF, 0, IXON | IXOFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QelLineSettings asked = LibrarySettings(115200, 8, kQelParityNone, kQelStopOne);
        asked.flow = c.flow;
        termios tio = Cooked();  // RTS/CTS and XON/XOFF on, IXANY too
        ASSERT_TRUE(SettingsToTermios(asked, tio));
        EXPECT_EQ(tio.c_cflag & CRTSCTS, c.cflags);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), c.iflags);
        if (c.iflags != 0) {
            EXPECT_EQ(tio.c_cc[VSTART], 0x11);
            EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
        }
        QelLineSettings back;
        TermiosToSettings(tio, back);
        EXPECT_EQ(back.flow, c.flow);
    }
}

TEST(SerialSettingsTest, TermiosReadsBackAsSettings) {
    termios tio = Cooked();  // 9600, 7 bits, mark parity, RTS/CTS, XON/XOFF both ways
    QelLineSettings held;
    std::memset(&held, 0xAB, sizeof held);
    TermiosToSettings(tio, held);
    EXPECT_EQ(held.rate, 9600u);
    EXPECT_EQ(held.dataBits, 7);
    EXPECT_EQ(held.parity, kQelParityMark);
    EXPECT_EQ(held.stopBits, kQelStopOne);
    EXPECT_EQ(held.flow, QEL_FLOW_RTS_CTS);  // RTS/CTS wins over XON/XOFF
    EXPECT_EQ(held.dtr, 1);
    EXPECT_EQ(held.rts, 1);
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    TermiosToSettings(tio, held);
    EXPECT_EQ(held.flow, QEL_FLOW_XON_XOFF);

    speed_t speed;
    EXPECT_FALSE(SpeedForBaud(14400, speed));
    ASSERT_TRUE(SpeedForBaud(38400, speed));
    EXPECT_EQ(speed, static_cast<speed_t>(B38400));
}

}  // namespace
