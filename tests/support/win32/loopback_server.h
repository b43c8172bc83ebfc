// A TCP server of the Wine tests' own on 127.0.0.1, through Winsock: it
// listens on a free port and hands the test each connection it accepts, to
// send on, receive from and close. Every call waits within its bound.
// Winsock's names stay in loopback_server.cpp, so that a test can include
// the library's own Win32 declarations beside this header.
#ifndef QEL_UART_TESTS_WIN32_LOOPBACK_SERVER_H
#define QEL_UART_TESTS_WIN32_LOOPBACK_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class LoopbackServer {
public:
    // Listens on a free port; throws std::runtime_error when it cannot.
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }

    // Takes the next connection within `timeout`; false when none came.
    bool Accept(std::chrono::milliseconds timeout);
    // Sends all of `bytes` on the connection; false when it failed.
    bool Send(const std::vector<uint8_t>& bytes);
    // Receives until `count` bytes have come or `timeout` passed.
    std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds timeout);
    // Receives and drops what has arrived, up to `most` bytes, within
    // `timeout`: the count taken.
    size_t Drain(size_t most, std::chrono::milliseconds timeout);
    // Closes the connection (an orderly close: the client reads its end).
    void CloseConnection();
    // Stops listening: a connect to the port is refused from then on.
    void StopListening();

    // A port on 127.0.0.1 that nothing listens on now.
    static int RefusingPort();

private:
    uintptr_t listener_;
    uintptr_t connection_;
    int port_ = 0;
};

#endif  // QEL_UART_TESTS_WIN32_LOOPBACK_SERVER_H
