// What a tty reads as once the library has set it up for its own line
// parameters, checked the same way on the mapping alone and on a real pty.
#ifndef QEL_UART_TESTS_RAW_TERMIOS_H
#define QEL_UART_TESTS_RAW_TERMIOS_H

#include <gtest/gtest.h>
#include <termios.h>

// 115200 bit/s both ways, 8 bits, no parity, two stop bits, the receiver on
// and the modem status lines ignored, no flow control, no output processing,
// no line discipline, and reads that return at once.
inline void ExpectRawLineAt115200EightNoneTwo(const termios& tio) {
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), 0u);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

#endif  // QEL_UART_TESTS_RAW_TERMIOS_H
