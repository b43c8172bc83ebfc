// The POSIX socket service (platform/posix/socket_service.cpp) on a real
// loopback connection: the cancel by the socket, which the network line of
// the POSIX backend does not use (it cancels by the thread) but which is the
// Windows DLL's way, and the stop that a close of the line gives.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/net/socket_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A listening socket on the loopback address that accepts nothing itself:
// the kernel completes the connections.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = std::to_string(ntohs(address.sin_port));
        }
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    const std::string& Port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

// A socket connected to the listener, closed at the end of the test.
class Connected {
public:
    explicit Connected(const Listener& listener) {
        QelSocketFault fault{};
        socket_ = QelSocketCreate(&fault);
        if (socket_ != nullptr) {
            status = QelSocketConnect(socket_, "127.0.0.1", listener.Port().c_str(), 2000, 2000,
                                      nullptr, &fault);
        }
    }
    ~Connected() { QelSocketClose(socket_); }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;
    QelSocket* get() const { return socket_; }

    QelSocketStatus status = kQelSocketFailed;

private:
    QelSocket* socket_ = nullptr;
};

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A wait for a readable socket on a connection that stays silent, in a
// thread of its own, that `end` ends: the status it ended with and when.
QelSocketStatus WaitEndedBy(QelSocket* socket, void (*end)(QelSocket*), long long* tookMs) {
    QelSocketStatus status = kQelSocketOk;
    const auto start = Clock::now();
    std::thread waiter(
        [&] { status = QelSocketWait(socket, QEL_SOCKET_READABLE, 10000, nullptr, nullptr); });
    std::this_thread::sleep_for(milliseconds(50));
    end(socket);
    waiter.join();
    *tookMs = MsSince(start);
    return status;
}

TEST(SocketServiceCancelTest, ACancelEndsTheWaitOnTheSocketAndIsKeptUntilAWaitTakesIt) {
    Listener listener;
    ASSERT_FALSE(listener.Port().empty());
    Connected line(listener);
    ASSERT_EQ(line.status, kQelSocketOk);

    long long took = 0;
    EXPECT_EQ(WaitEndedBy(line.get(), QelSocketCancel, &took), kQelSocketCancelled);
    EXPECT_LT(took, 5000) << "ended by the cancel, not by its bound";

    // A cancel that comes before the wait ends the next one at once, once.
    QelSocketCancel(line.get());
    auto start = Clock::now();
    EXPECT_EQ(QelSocketWait(line.get(), QEL_SOCKET_READABLE, 10000, nullptr, nullptr),
              kQelSocketCancelled);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(QelSocketWait(line.get(), QEL_SOCKET_READABLE, 50, nullptr, nullptr),
              kQelSocketTimedOut);

    // Taken by a caller that waits elsewhere.
    QelSocketCancel(line.get());
    EXPECT_EQ(QelSocketTakeCancel(line.get()), 1);
    EXPECT_EQ(QelSocketTakeCancel(line.get()), 0);
    EXPECT_EQ(QelSocketWait(line.get(), QEL_SOCKET_READABLE, 50, nullptr, nullptr),
              kQelSocketTimedOut);
}

TEST(SocketServiceCancelTest, AStopEndsTheWaitUnderWayAndEveryLaterOne) {
    Listener listener;
    ASSERT_FALSE(listener.Port().empty());
    Connected line(listener);
    ASSERT_EQ(line.status, kQelSocketOk);

    long long took = 0;
    EXPECT_EQ(WaitEndedBy(line.get(), QelSocketStop, &took), kQelSocketStopped);
    EXPECT_LT(took, 5000) << "ended by the stop, not by its bound";
    for (unsigned what : {QEL_SOCKET_READABLE, QEL_SOCKET_WRITABLE, 0u}) {
        const auto start = Clock::now();
        EXPECT_EQ(QelSocketWait(line.get(), what, 10000, nullptr, nullptr), kQelSocketStopped)
            << what;
        EXPECT_LT(MsSince(start), 5000) << what;
    }
}

// A refused connection fails with the system's code and its text, which the
// line puts in its reason.
TEST(SocketServiceConnectTest, ARefusedConnectionCarriesTheSystemsCodeAndText) {
    std::string port;
    {
        Listener gone;
        port = gone.Port();
    }
    ASSERT_FALSE(port.empty());
    QelSocketFault fault{};
    QelSocket* socket = QelSocketCreate(&fault);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(QelSocketConnect(socket, "127.0.0.1", port.c_str(), 2000, 2000, nullptr, &fault),
              kQelSocketFailed);
    EXPECT_EQ(fault.code, static_cast<DWORD>(ECONNREFUSED));
    EXPECT_STREQ(fault.text, "Connection refused");
    QelSocketClose(socket);
}

}  // namespace
