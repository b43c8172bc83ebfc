#include "pty_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

PtyDevice::PtyDevice(int port) : port_(port) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("cannot make a pseudo-terminal");
    }
    slave_ = ptsname(master_);
    // Raw mode before the library's first open, so the tty never echoes the
    // device's bytes back or translates them.
    int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pty slave");
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    setenv(("QEL_UART_COM" + std::to_string(port)).c_str(), slave_.c_str(), 1);
}

PtyDevice::~PtyDevice() {
    unsetenv(("QEL_UART_COM" + std::to_string(port_)).c_str());
    if (master_ >= 0) close(master_);
}

void PtyDevice::Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (put < 0 && errno != EINTR) {
            throw std::runtime_error("device write failed");
        }
    }
}

Bytes PtyDevice::Receive(size_t count, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds quiet) {
    Bytes got;
    auto wait = timeout;
    while (got.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
        unsigned char buffer[4096];
        ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
        wait = quiet;
    }
    return got;
}

Bytes PtyDevice::ReceiveExactly(size_t count, std::chrono::milliseconds timeout) {
    return Receive(count, timeout, timeout);
}

void PtyDevice::Vanish() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void UnmapAllPorts() {
    for (int n = 1; n <= 16; ++n) {
        setenv(("QEL_UART_COM" + std::to_string(n)).c_str(), "/nonexistent/qel-uart-test", 1);
    }
}
