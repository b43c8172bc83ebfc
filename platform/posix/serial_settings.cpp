// The line's settings as termios, and back.
#include "platform/posix/serial_settings.h"

#include <string.h>

#include "qel_uart/qel_uart_ext.h"

namespace qel_posix {
namespace {

struct Rate {
    DWORD baud;
    speed_t speed;
};

// Every rate termios names on Linux. Any other (Windows' own list adds
// 14400, 56000, 128000 and 256000; devices ask for 250000) has no name
// here: the backend sets it through termios2 (any_rate.h).
const Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

DWORD BaudForSpeed(speed_t speed) {
    for (const Rate& rate : kRates) {
        if (rate.speed == speed) return rate.baud;
    }
    return 0;
}

}  // namespace

bool SpeedForBaud(DWORD baud, speed_t& speed) {
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

namespace {

// The character framing of the settings, as termios control flags: data
// bits, stop bits and parity. False for framing termios has no form for.
bool FramingFlags(const QelLineSettings& asked, tcflag_t* size, tcflag_t* stop,
                  tcflag_t* parity) {
    switch (asked.dataBits) {
        case 5: *size = CS5; break;
        case 6: *size = CS6; break;
        case 7: *size = CS7; break;
        case 8: *size = CS8; break;
        default: return false;
    }
    // termios has one or two stop bits; 1.5 has no form there.
    switch (asked.stopBits) {
        case kQelStopOne: *stop = 0; break;
        case kQelStopTwo: *stop = CSTOPB; break;
        default: return false;
    }
    // Mark and space parity are the stick-parity bit (CMSPAR) with PARODD
    // choosing a parity bit that is always 1 (mark) or always 0 (space).
    switch (asked.parity) {
        case kQelParityNone: *parity = 0; break;
        case kQelParityOdd: *parity = PARENB | PARODD; break;
        case kQelParityEven: *parity = PARENB; break;
        case kQelParityMark: *parity = PARENB | CMSPAR | PARODD; break;
        case kQelParitySpace: *parity = PARENB | CMSPAR; break;
        default: return false;
    }
    return true;
}

// Raw mode: bytes pass unchanged both ways, no echo, no line editing, no
// signals, no break or parity marking; the receiver on, and the modem
// status lines not gating the line.
void MakeRaw(termios& out) {
    out.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                          INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
    out.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    out.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL |
                                          IEXTEN);
    out.c_cflag |= CREAD | CLOCAL;
}

}  // namespace

// XON and XOFF, the characters of software flow control.
const cc_t kXon = 0x11;
const cc_t kXoff = 0x13;

bool SettingsToTermios(const QelLineSettings& asked, termios& tio) {
    speed_t speed = 0;
    const bool named = SpeedForBaud(asked.rate, speed);
    tcflag_t size = 0;
    tcflag_t stop = 0;
    tcflag_t parity = 0;
    if (asked.rate == 0 || !FramingFlags(asked, &size, &stop, &parity) ||
        asked.flow > QEL_FLOW_XON_XOFF) {
        return false;
    }
    termios out = tio;
    MakeRaw(out);
    if (named) {
        cfsetispeed(&out, speed);
        cfsetospeed(&out, speed);
    }
    out.c_cflag = (out.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    out.c_cflag = (out.c_cflag & ~static_cast<tcflag_t>(CSTOPB)) | stop;
    // Parity is generated as set; received bytes are not checked.
    out.c_cflag = (out.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR)) | parity;
    // Flow control as set: RTS/CTS, or XON/XOFF both ways; a stopped output
    // restarts on XON only.
    out.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (asked.flow == QEL_FLOW_RTS_CTS) out.c_cflag |= CRTSCTS;
    out.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (asked.flow == QEL_FLOW_XON_XOFF) {
        out.c_iflag |= IXON | IXOFF;
        out.c_cc[VSTART] = kXon;
        out.c_cc[VSTOP] = kXoff;
    }
    // A read returns at once with what has arrived, possibly nothing.
    out.c_cc[VMIN] = 0;
    out.c_cc[VTIME] = 0;
    tio = out;
    return true;
}

void TermiosToSettings(const termios& tio, QelLineSettings& held) {
    held = QelLineSettings{};
    held.rate = BaudForSpeed(cfgetospeed(&tio));
    if (tio.c_cflag & CRTSCTS) {
        held.flow = QEL_FLOW_RTS_CTS;
    } else if (tio.c_iflag & (IXON | IXOFF)) {
        held.flow = QEL_FLOW_XON_XOFF;
    }
    held.dtr = 1;
    held.rts = 1;
    switch (tio.c_cflag & CSIZE) {
        case CS5: held.dataBits = 5; break;
        case CS6: held.dataBits = 6; break;
        case CS7: held.dataBits = 7; break;
        default: held.dataBits = 8; break;
    }
    held.stopBits = (tio.c_cflag & CSTOPB) ? kQelStopTwo : kQelStopOne;
    if (!(tio.c_cflag & PARENB)) {
        held.parity = kQelParityNone;
    } else if (tio.c_cflag & CMSPAR) {
        held.parity = (tio.c_cflag & PARODD) ? kQelParityMark : kQelParitySpace;
    } else {
        held.parity = (tio.c_cflag & PARODD) ? kQelParityOdd : kQelParityEven;
    }
}

}  // namespace qel_posix
