// A device on a real pseudo-terminal, for line-level tests: the library
// opens the slave side as COM port n (through QEL_UART_COM<n>), and the test
// plays the device on the master side.
#ifndef QEL_UART_TESTS_PTY_DEVICE_H
#define QEL_UART_TESTS_PTY_DEVICE_H

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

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
};

// Maps every COM number from 1 to 16 to a path that does not exist, so that
// tests never depend on the machine's own serial ports.
void UnmapAllPorts();

// Polls `done` until it holds or `timeout` has passed; returns its last value.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A frame as the line carries it: 0x7E, then filler derived from `seed`, with
// the total length in bytes 8 and 9, high byte first.
Bytes MakeFrame(size_t length, unsigned char seed = 0);

// A frame as devices send it: 0x7E, the total length in bytes 8 and 9, and
// every other byte random, 0x7E included.
Bytes RandomFrame(std::mt19937& rng, size_t length);

#endif  // QEL_UART_TESTS_PTY_DEVICE_H
