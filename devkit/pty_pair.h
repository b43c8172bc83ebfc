// A pseudo-terminal pair in raw mode: a device plays on the master side, a
// host opens the slave as its serial line. Linux only.
#ifndef QEL_DEVKIT_PTY_PAIR_H
#define QEL_DEVKIT_PTY_PAIR_H

#include <chrono>
#include <string>

#include "line_frames.h"

class PtyPair {
public:
    // Makes the pair, the slave in raw mode (set before any host opens it, so
    // the tty never echoes or translates) and the master non-blocking.
    // Throws std::runtime_error, naming the step that failed, when it cannot.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return slave_; }
    int MasterFd() const { return master_; }

    // Writes all bytes, waiting while the pty is full; throws
    // std::runtime_error when the write fails.
    void Send(const unsigned char* bytes, size_t count);
    void Send(const Bytes& bytes) { Send(bytes.data(), bytes.size()); }
    // Reads what the host has written, waiting up to `timeout` for the first
    // byte and then for more until `count` bytes have come or the line has
    // been quiet for `quiet`.
    Bytes Receive(size_t count, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    // Closes the master: the device vanishes and the slave reports errors.
    void Close();

private:
    int master_ = -1;
    std::string slave_;
};

#endif  // QEL_DEVKIT_PTY_PAIR_H
