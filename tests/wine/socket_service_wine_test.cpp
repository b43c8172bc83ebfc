// The Winsock socket service (platform/win32/socket_service.cpp) under Wine,
// against a real TCP server of the test's own on 127.0.0.1: connects, bytes
// both ways, a refused connect with its reason, a name that does not
// resolve, bounded waits, cancels and stops from other threads, a server
// that stops reading and one that closes. Every bound is measured on the
// steady clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "platform/net/socket_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Also passed to the receives on both sides, so it bounds how long a test waits for bytes that
// ought to come, not just for the accept.
const milliseconds kAccept(5000);
// Slack on every bound: Wine's waits and a loaded machine.
const milliseconds kSlack(1000);
// Winsock's codes (WSAECONNREFUSED, WSAETIMEDOUT, ERROR_OPERATION_ABORTED).
const DWORD kRefused = 10061;
const DWORD kTimedOut = 10060;
// A cancel and a stop both leave this code in the fault, so only the returned status tells the two
// apart.
const DWORD kAborted = 995;

// The cast cuts to whole milliseconds: 49.9 ms counts as 49. Lower bounds checked with it need a
// little room.
milliseconds Since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// One owner for the socket, so a test that an ASSERT leaves early still closes it. unique_ptr does
// not call this for a null pointer.
struct SocketCloser {
    void operator()(QelSocket* s) const { QelSocketClose(s); }
};
using SocketPtr = std::unique_ptr<QelSocket, SocketCloser>;

// May return null: ASSERT cannot be used in a function that returns a value, so the failure is
// only recorded here and each caller asserts on the pointer before using it.
SocketPtr NewSocket() {
    QelSocketFault fault{};
    QelSocket* s = QelSocketCreate(&fault);
    EXPECT_NE(s, nullptr) << "no socket: " << fault.code << " " << fault.text;
    return SocketPtr(s);
}

// The address is numeric, so these connects do not depend on a name lookup; both bounds are 2000
// ms, which the refused-connect test counts on.
QelSocketStatus ConnectTo(QelSocket* s, int port, QelSocketFault* fault,
                          const QelSocketTuning* tuning = nullptr) {
    const std::string digits = std::to_string(port);
    return QelSocketConnect(s, "127.0.0.1", digits.c_str(), 2000, 2000, tuning, fault);
}

// Takes what has arrived until `count` bytes came or the bound passed, as
// the line does: a wait until readable, then a receive that does not wait.
std::vector<uint8_t> ReceiveAll(QelSocket* s, size_t count, milliseconds bound) {
    std::vector<uint8_t> got;
    const auto start = steady_clock::now();
    while (got.size() < count && Since(start) < bound) {
        // Waits in slices of 100 ms so that the bound is looked at again between them; the whole
        // call can overrun it by about one slice. A status other than OK just leads to another
        // round.
        if (QelSocketWait(s, QEL_SOCKET_READABLE, 100, nullptr, nullptr) != kQelSocketOk) {
            continue;
        }
        uint8_t buffer[512];
        size_t n = 0;
        // A close or a failure ends the loop, and the bytes collected before it are still
        // returned, so a caller sees a short result rather than none.
        if (QelSocketReceive(s, buffer, sizeof buffer, &n, nullptr) != kQelSocketOk) break;
        // A receive takes whatever fits the buffer, so the result can be longer than `count` if
        // the server sent more; comparing whole vectors then shows the surplus. An OK with n at 0
        // adds nothing.
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// A connected socket and the server's end of it.
class Connected : public ::testing::Test {
protected:
    // The connect can finish before Accept is called, because the system completes the handshake
    // for a listening port. A fatal failure here keeps the test body from running.
    void SetUp() override {
        socket_ = NewSocket();
        ASSERT_NE(socket_, nullptr);
        QelSocketFault fault{};
        // Only this fixture connects with a tuning; the SocketConnect tests pass null, so both
        // forms are exercised.
        const QelSocketTuning tuning = {10, 5, 3, 20000};
        ASSERT_EQ(ConnectTo(socket_.get(), server_.Port(), &fault, &tuning), kQelSocketOk)
            << fault.code << " " << fault.text;
        ASSERT_TRUE(server_.Accept(kAccept));
    }

    // Declared before the socket, so destroyed after it: the client's end closes while the server
    // object still exists.
    LoopbackServer server_;
    SocketPtr socket_;
};

TEST_F(Connected, BytesGoBothWaysWithEveryByteValue) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    size_t sent = 0;
    // A send may take only part of what it is offered, so `put` moves the start forward until all
    // 256 bytes are out.
    while (sent < all.size()) {
        size_t put = 0;
        ASSERT_EQ(QelSocketSend(socket_.get(), all.data() + sent, all.size() - sent, &put, nullptr),
                  kQelSocketOk);
        sent += put;
    }
    EXPECT_EQ(server_.Receive(all.size(), kAccept), all);

    ASSERT_TRUE(server_.Send(all));
    EXPECT_EQ(ReceiveAll(socket_.get(), all.size(), kAccept), all);
    EXPECT_EQ(QelSocketConnected(socket_.get()), 1);
}

TEST_F(Connected, ReceiveAndReceivableSayNothingHasComeWithoutWaiting) {
    uint8_t buffer[16];
    // Starts at a value the call cannot leave by accident: the 0 checked below must have been
    // written by the receive.
    size_t got = 99;
    const auto start = steady_clock::now();
    // OK with 0 bytes means nothing has come yet; a peer's close has a status of its own,
    // kQelSocketClosedByPeer.
    EXPECT_EQ(QelSocketReceive(socket_.get(), buffer, sizeof buffer, &got, nullptr), kQelSocketOk);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(Since(start), milliseconds(500));
    EXPECT_EQ(QelSocketReceivable(socket_.get()), 0);

    ASSERT_TRUE(server_.Send({1, 2, 3, 4, 5}));
    unsigned ready = 0;
    ASSERT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 5000, &ready, nullptr),
              kQelSocketOk);
    EXPECT_EQ(ready, QEL_SOCKET_READABLE);
    // The wait took nothing from the stream: all five bytes are still there to be received.
    EXPECT_EQ(QelSocketReceivable(socket_.get()), 5);
}

TEST_F(Connected, AWaitForNothingRunsItsBoundOnTheClock) {
    // A bound of 0 is a plain poll and must also report a time-out. For 50 the wait has to last at
    // least 30 ms and less than 1050 ms.
    for (DWORD ms : {0u, 50u, 300u}) {
        SCOPED_TRACE(ms);
        const auto start = steady_clock::now();
        EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, ms, nullptr, nullptr),
                  kQelSocketTimedOut);
        const milliseconds took = Since(start);
        // GetTickCount steps by up to 16 ms on Windows.
        EXPECT_GE(took + milliseconds(20), milliseconds(ms));
        EXPECT_LT(took, milliseconds(ms) + kSlack);
    }
}

TEST_F(Connected, ACancelFromAnotherThreadEndsAWaitAtOnce) {
    // With 0 the wait watches for no socket event and is a pause, which a cancel must end just as
    // it ends a wait for input.
    for (unsigned what : {QEL_SOCKET_READABLE, 0u}) {
        SCOPED_TRACE(what);
        std::atomic<bool> waiting{false};
        std::thread canceller([&] {
            while (!waiting) std::this_thread::yield();
            // Gives the main thread time to get into its wait, since the flag goes up just before
            // it. Should the cancel still come first, the wait ends with the same status, as a
            // cancel is kept until taken.
            std::this_thread::sleep_for(milliseconds(100));
            QelSocketCancel(socket_.get());
        });
        waiting = true;
        const auto start = steady_clock::now();
        const QelSocketStatus status = QelSocketWait(socket_.get(), what, 20000, nullptr, nullptr);
        const milliseconds took = Since(start);
        canceller.join();
        EXPECT_EQ(status, kQelSocketCancelled);
        EXPECT_LT(took, milliseconds(100) + kSlack);
        // Taken by the wait it ended: the next wait runs its bound.
        EXPECT_EQ(QelSocketTakeCancel(socket_.get()), 0);
        EXPECT_EQ(QelSocketWait(socket_.get(), what, 50, nullptr, nullptr), kQelSocketTimedOut);
    }
}

TEST_F(Connected, ACancelBeforeTheWaitIsNotLostAndIsTakenOnce) {
    QelSocketCancel(socket_.get());
    const auto start = steady_clock::now();
    EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 20000, nullptr, nullptr),
              kQelSocketCancelled);
    EXPECT_LT(Since(start), kSlack);
    // The first wait used up the cancel, so this one finds none and runs its 50 ms.
    EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 50, nullptr, nullptr),
              kQelSocketTimedOut);

    // A cancel can also be taken without a wait: the first take reports 1 and clears it, the
    // second finds 0.
    QelSocketCancel(socket_.get());
    EXPECT_EQ(QelSocketTakeCancel(socket_.get()), 1);
    EXPECT_EQ(QelSocketTakeCancel(socket_.get()), 0);
}

TEST_F(Connected, AStopEndsTheWaitsOfBothThreadsAndEveryLaterOne) {
    std::atomic<int> started{0};
    // Plain variables are enough: each is written by one thread and read only after that thread is
    // joined.
    QelSocketStatus reader = kQelSocketOk;
    QelSocketStatus pauser = kQelSocketOk;
    std::thread a([&] {
        ++started;
        reader = QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 20000, nullptr, nullptr);
    });
    std::thread b([&] {
        ++started;
        pauser = QelSocketWait(socket_.get(), 0, 20000, nullptr, nullptr);
    });
    while (started < 2) std::this_thread::yield();
    // `started` counts threads that are about to wait, not ones already waiting; the sleep lets
    // both get there before the stop.
    std::this_thread::sleep_for(milliseconds(150));
    const auto start = steady_clock::now();
    QelSocketStop(socket_.get());
    a.join();
    b.join();
    EXPECT_LT(Since(start), kSlack);
    EXPECT_EQ(reader, kQelSocketStopped);
    EXPECT_EQ(pauser, kQelSocketStopped);
    // A stop is not used up as a cancel is: a wait begun after it ends at once with the same
    // status.
    EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 20000, nullptr, nullptr),
              kQelSocketStopped);
}

TEST_F(Connected, BytesBeforeThePeersCloseComeFirstThenTheClose) {
    ASSERT_TRUE(server_.Send({7, 8, 9}));
    server_.CloseConnection();
    EXPECT_EQ(ReceiveAll(socket_.get(), 3, kAccept), (std::vector<uint8_t>{7, 8, 9}));
    unsigned ready = 0;
    // The close itself makes the socket readable, with no bytes left; it takes the receive that
    // follows to tell it from data.
    ASSERT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 5000, &ready, nullptr),
              kQelSocketOk);
    EXPECT_EQ(ready, QEL_SOCKET_READABLE);
    uint8_t buffer[8];
    size_t got = 0;
    EXPECT_EQ(QelSocketReceive(socket_.get(), buffer, sizeof buffer, &got, nullptr),
              kQelSocketClosedByPeer);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(QelSocketConnected(socket_.get()), 0);
}

TEST_F(Connected, AShutdownEndsAWaitingReaderAtOnce) {
    std::atomic<bool> waiting{false};
    std::thread closer([&] {
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(100));
        // Unlike a stop, a shutdown ends the wait as if input had come: OK and readable. A reader
        // therefore has to receive to learn that the connection is over.
        QelSocketShutdown(socket_.get());
    });
    waiting = true;
    const auto start = steady_clock::now();
    unsigned ready = 0;
    const QelSocketStatus status =
        QelSocketWait(socket_.get(), QEL_SOCKET_READABLE, 20000, &ready, nullptr);
    closer.join();
    EXPECT_EQ(status, kQelSocketOk);
    EXPECT_EQ(ready, QEL_SOCKET_READABLE);
    EXPECT_LT(Since(start), milliseconds(100) + kSlack);
    size_t put = 0;
    const uint8_t byte = 1;
    QelSocketFault fault{};
    // The socket is still open as an object, but its sending side is shut, so a send fails
    // outright instead of taking 0 bytes with OK.
    EXPECT_EQ(QelSocketSend(socket_.get(), &byte, 1, &put, &fault), kQelSocketFailed);
    EXPECT_EQ(put, 0u);
}

// A server that does not read: the sends fill the connection and then take
// nothing, a wait to write runs its bound, and once the server reads again
// the socket is writable again.
TEST_F(Connected, AFullConnectionIsNotWritableUntilTheServerReads) {
    std::vector<uint8_t> block(64 * 1024, 0x55);
    size_t total = 0;
    const auto start = steady_clock::now();
    for (;;) {
        size_t put = 0;
        ASSERT_EQ(QelSocketSend(socket_.get(), block.data(), block.size(), &put, nullptr),
                  kQelSocketOk);
        total += put;
        // Sends do not wait: OK with 0 bytes taken is how a full connection shows itself, and it
        // ends the filling.
        if (put == 0) break;
        ASSERT_LT(Since(start), milliseconds(20000)) << "the connection took " << total
                                                     << " bytes and never filled";
    }
    EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_WRITABLE, 200, nullptr, nullptr),
              kQelSocketTimedOut);
    size_t drained = 0;
    const auto drainStart = steady_clock::now();
    // Asks for just the bytes still owed, so `drained` reaches `total` only if every byte the
    // sends claimed to take really arrives.
    while (drained < total && Since(drainStart) < milliseconds(20000)) {
        drained += server_.Drain(total - drained, milliseconds(200));
    }
    EXPECT_EQ(drained, total);
    unsigned ready = 0;
    EXPECT_EQ(QelSocketWait(socket_.get(), QEL_SOCKET_WRITABLE, 5000, &ready, nullptr),
              kQelSocketOk);
    EXPECT_EQ(ready, QEL_SOCKET_WRITABLE);
}

TEST(SocketConnect, ARefusedConnectSaysSoWithWinsocksCode) {
    SocketPtr s = NewSocket();
    ASSERT_NE(s, nullptr);
    QelSocketFault fault{};
    const auto start = steady_clock::now();
    EXPECT_EQ(ConnectTo(s.get(), LoopbackServer::RefusingPort(), &fault), kQelSocketFailed);
    // The limit is 3000 ms: the connect bound of 2000 and the slack.
    EXPECT_LT(Since(start), milliseconds(2000) + kSlack);
    EXPECT_EQ(fault.code, kRefused);
    EXPECT_STREQ(fault.text, "Connection refused");
}

TEST(SocketConnect, ACancelOrAStopBeforeTheConnectEndsIt) {
    LoopbackServer server;
    const struct {
        void (*call)(QelSocket*);
        QelSocketStatus status;
    } cases[] = {{QelSocketCancel, kQelSocketCancelled}, {QelSocketStop, kQelSocketStopped}};
    // Each case needs a fresh socket, since a stop stays in force on the one it was called on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SocketPtr s = NewSocket();
        ASSERT_NE(s, nullptr);
        c.call(s.get());
        QelSocketFault fault{};
        // The server is listening and would take this connect, so only the earlier cancel or stop
        // can account for the status.
        EXPECT_EQ(ConnectTo(s.get(), server.Port(), &fault), c.status);
        EXPECT_EQ(fault.code, kAborted);
    }
}

// A name that no resolver knows ends within the resolve bound, either
// unresolved (with the resolver's code) or out of time.
TEST(SocketConnect, ANameThatDoesNotResolveEndsWithinItsBound) {
    // The top-level name "invalid" is reserved and never assigned, so the lookup has no real host
    // to find.
    SocketPtr s = NewSocket();
    ASSERT_NE(s, nullptr);
    QelSocketFault fault{};
    const auto start = steady_clock::now();
    const QelSocketStatus status =
        QelSocketConnect(s.get(), "no-such-host.invalid", "4001", 1500, 1500, nullptr, &fault);
    // The slack is added to one bound of 1500 ms, not to both: a name that fails to resolve must
    // not go on to use up the connect's time.
    EXPECT_LT(Since(start), milliseconds(1500) + kSlack);
    EXPECT_TRUE(status == kQelSocketUnresolved || status == kQelSocketResolveTimedOut)
        << status;
    if (status == kQelSocketResolveTimedOut) {
        EXPECT_EQ(fault.code, kTimedOut);
    }
    // Whichever way it ended, the fault must carry a code and a text for the host to show.
    EXPECT_NE(fault.code, 0u);
    EXPECT_STRNE(fault.text, "");
}

TEST(SocketConnect, ANameResolvesInItsThreadAndConnects) {
    LoopbackServer server;
    SocketPtr s = NewSocket();
    ASSERT_NE(s, nullptr);
    QelSocketFault fault{};
    const std::string port = std::to_string(server.Port());
    // "localhost" may come as ::1 first, where nothing listens: the connect
    // goes on to the next address.
    ASSERT_EQ(QelSocketConnect(s.get(), "localhost", port.c_str(), 5000, 5000, nullptr, &fault),
              kQelSocketOk)
        << fault.code << " " << fault.text;
    EXPECT_TRUE(server.Accept(kAccept));
}

TEST(SocketCodes, EachConditionHasWinsocksCodeAndAText) {
    const struct {
        QelSocketCondition condition;
        DWORD code;
    } cases[] = {{kQelConditionTimedOut, kTimedOut},   {kQelConditionCancelled, kAborted},
                 {kQelConditionReset, 10054},          {kQelConditionInvalid, 10022},
                 {kQelConditionProtocol, 13},          {kQelConditionNoMemory, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(QelSocketCode(c.condition), c.code);
        // Starts empty, so a call that writes no text fails the check below.
        char text[QEL_SOCKET_TEXT_SIZE] = "";
        QelSocketCodeText(c.code, text, sizeof text);
        EXPECT_STRNE(text, "");
    }
    // A text is cut to its room and terminated.
    char small[6];
    // Six places hold five letters and the terminator, so "Connection refused" comes out as
    // "Conne".
    QelSocketCodeText(kRefused, small, sizeof small);
    EXPECT_STREQ(small, "Conne");
}

}  // namespace
