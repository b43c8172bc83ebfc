// A socket service in memory (platform/net/socket_service.h) for the
// network client's tests: the bytes the client sends go to a buffer that a
// server model of the test answers from, and the test decides how much one
// send takes, how much one receive gives and when the socket stops taking
// bytes, which a real socket never lets a test choose.
#ifndef QEL_UART_TESTS_NET_MEMORY_SOCKET_H
#define QEL_UART_TESTS_NET_MEMORY_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "line_frames.h"

struct QelSocket {
    std::mutex lock;
    std::condition_variable changed;
    // What the server sent and the client has not received yet.
    std::deque<uint8_t> toClient;
    // Everything the client sent.
    Bytes fromClient;
    // The most one send takes, and the bytes the socket takes in all before
    // it stops (a server whose window closed) until the test raises it.
    size_t sendTakes = SIZE_MAX;
    size_t room = SIZE_MAX;
    // The most one receive gives.
    size_t receiveGives = SIZE_MAX;
    bool cancelled = false;
    bool stopped = false;
    bool closedByPeer = false;
    // Called without the lock after every send that took bytes, with all the
    // client sent so far: the server's answers go in through Serve.
    std::function<void(QelSocket&, const Bytes&)> server;

    // Bytes from the server to the client.
    void Serve(const Bytes& bytes) {
        std::lock_guard<std::mutex> held(lock);
        toClient.insert(toClient.end(), bytes.begin(), bytes.end());
        changed.notify_all();
    }
    // Lets the socket take `bytes` more.
    void Open(size_t bytes) {
        std::lock_guard<std::mutex> held(lock);
        room = bytes;
        changed.notify_all();
    }
    Bytes Sent() {
        std::lock_guard<std::mutex> held(lock);
        return fromClient;
    }
};

// The socket that the next QelSocketCreate hands out; the test owns it, and
// QelSocketClose leaves it be.
void UseMemorySocket(QelSocket* socket);

#endif  // QEL_UART_TESTS_NET_MEMORY_SOCKET_H
