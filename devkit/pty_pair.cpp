/*
 * Creates a Linux pseudo-terminal and plays the device end through its master descriptor. The
 * constructor prepares both ends; Send and Receive then share the non-blocking master, using poll
 * to wait for room or input. Close ends that use, and the destructor calls it too.
 */
#include "pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void Failed(const char* step) {
    throw std::runtime_error(std::string("pseudo-terminal: ") + step + ": " + strerror(errno));
}

}  // namespace

PtyPair::PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) Failed("posix_openpt");
    char name[256];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        close(master_);
        Failed("grantpt");
    }
    slave_ = name;
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master_);
        Failed("open the slave");
    }
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The raw settings outlast this descriptor because the master keeps the terminal alive.
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() { Close(); }

void PtyPair::Send(const unsigned char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t put = write(master_, bytes + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put < 0 && errno == EAGAIN) {
            // A full pty gives EAGAIN; poll waits at most 100 ms before the write is retried from
            // `done`.
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (put < 0 && errno != EINTR) {
            Failed("write");
        }
    }
}

Bytes PtyPair::Receive(size_t count, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds quiet) {
    Bytes got;
    auto wait = timeout;
    while (got.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
        unsigned char buffer[4096];
        // The cap leaves bytes beyond `count` for the next call: for 5000, a full first read of
        // 4096 leaves 904 to ask for.
        const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
        wait = quiet;
    }
    return got;
}

void PtyPair::Close() {
    if (master_ >= 0) close(master_);
    // Resetting to -1 keeps a second Close, such as the destructor's, from closing a reused
    // descriptor number.
    master_ = -1;
}
