// A device on a real pseudo-terminal, for line-level tests: the library
// opens the slave side as COM port n (through QEL_UART_COM<n>), and the test
// plays the device on the master side.
#ifndef QEL_UART_TESTS_PTY_DEVICE_H
#define QEL_UART_TESTS_PTY_DEVICE_H

#include <chrono>
#include <memory>
#include <string>

#include "line_frames.h"
#include "wait_for.h"

class PtyPair;

class PtyDevice {
public:
    // Makes a pty in raw mode and maps COM port `port` to its slave.
    explicit PtyDevice(int port);
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    int Port() const { return port_; }
    const std::string& SlavePath() const { return slave_; }
    int MasterFd() const { return master_; }

    // Writes all bytes to the line, as the device sends them.
    void Send(const Bytes& bytes);
    // Reads what the host has written, waiting up to `timeout` for the first
    // byte and then for more until `count` bytes have come or the line has
    // been quiet for `quiet`.
    Bytes Receive(size_t count, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    // Reads exactly `count` bytes, or fewer if `timeout` passes first.
    Bytes ReceiveExactly(size_t count, std::chrono::milliseconds timeout);
    // Closes the master: the device vanishes and the slave reports errors.
    void Vanish();

private:
    int port_;
    int master_ = -1;
    std::string slave_;
    std::shared_ptr<PtyPair> pair_;  // the POSIX device's pty; unused on Windows
};

// Maps every COM number from 1 to 16 to a path that does not exist, so that
// tests never depend on the machine's own serial ports.
void UnmapAllPorts();

#endif  // QEL_UART_TESTS_PTY_DEVICE_H
