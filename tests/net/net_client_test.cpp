// The network client (platform/net/net_client.h) on the socket service in
// memory (memory_socket.h), for what a real socket never does on demand: a
// send that takes one byte at a time, a server whose every answer comes one
// byte per receive, a socket that stops taking bytes inside a doubled 0xFF.
// What real sockets show is the net and ser2net suites' to test.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memory_socket.h"
#include "net_streams.h"
#include "platform/net/net_client.h"
#include "qel_uart/qel_uart_ext.h"
#include "telnet_reference.h"

namespace {

using namespace telnet_ref;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A device server on the socket in memory: it agrees to every option the
// client asks for and answers every serial port control command with the
// value it holds (9600 8N1 at first), taking the settings it is sent.
class ComPortServer {
public:
    explicit ComPortServer(QelSocket& socket) {
        socket.server = [this](QelSocket& s, const Bytes& sent) { Answer(s, sent); };
    }

private:
    void Answer(QelSocket& s, const Bytes& sent) {
        const Decoded decoded = Decode(sent);
        for (; answered_ < decoded.events.size(); ++answered_) {
            const Event& e = decoded.events[answered_];
            if (e.command == kWill) s.Serve(Negotiation(kDo, e.option));
            if (e.command == kDo) s.Serve(Negotiation(kWill, e.option));
            if (e.command == kSb && e.option == kComPort && !e.payload.empty()) {
                s.Serve(Subnegotiation(kComPort, Reply(e.payload)));
            }
        }
    }

    Bytes Reply(const Bytes& payload) {
        const uint8_t command = payload[0];
        uint32_t value = 0;
        for (size_t i = 1; i < payload.size(); ++i) value = value << 8 | payload[i];
        if (command >= 1 && command <= 4 && value != 0) held_[command] = value;
        Bytes reply{static_cast<uint8_t>(command + 100)};
        const uint32_t answer = command >= 1 && command <= 4 ? held_[command] : value;
        const Bytes be = Be32(answer);
        if (command == 1) {
            reply.insert(reply.end(), be.begin(), be.end());
        } else {
            reply.push_back(be[3]);
        }
        return reply;
    }

    size_t answered_ = 0;
    uint32_t held_[5] = {0, 9600, 8, 1, 1};  // by command: baud, data bits, parity, stop bits
};

// A line open on `socket`, closed at the end of the test.
class Client {
public:
    explicit Client(QelSocket& socket, const char* path = "rfc2217://device-server:4001") {
        UseMemorySocket(&socket);
        line_ = qel_net::NetCreate(path, &fault);
    }
    ~Client() { qel_net::NetClose(line_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    qel_net::NetClient* get() const { return line_; }

    qel_net::NetFault fault{};

private:
    qel_net::NetClient* line_;
};

// The commands the client sent after its opening: the serial port control
// subnegotiations, in order.
std::vector<Bytes> ComPortCommands(const Decoded& decoded) {
    std::vector<Bytes> commands;
    for (const Event& e : decoded.events) {
        if (e.command == kSb && e.option == kComPort) commands.push_back(e.payload);
    }
    return commands;
}

Bytes Command(uint8_t command, const Bytes& value) {
    // Sized at once: GCC 12 at -O3 misreads an insert after one byte as out
    // of bounds.
    Bytes payload(1 + value.size());
    payload[0] = command;
    std::copy(value.begin(), value.end(), payload.begin() + 1);
    return payload;
}

// ---------------------------------------------------------------------------

// The server's answers come one byte per receive and the client's requests
// leave one byte per send: every answer is read whole across its pieces, and
// every request arrives whole, in order, with nothing between its bytes.
TEST(NetClientPiecesTest, AnswersAndRequestsCutIntoSingleBytesStillOpenAndSetTheLine) {
    QelSocket socket;
    socket.sendTakes = 1;
    socket.receiveGives = 1;
    ComPortServer server(socket);
    Client client(socket);
    ASSERT_NE(client.get(), nullptr);
    ASSERT_TRUE(qel_net::NetConnect(client.get(), &client.fault)) << client.fault.text;

    QelLineSettings held{};
    qel_net::NetGetSettings(client.get(), &held);
    EXPECT_EQ(held.rate, 9600u);
    EXPECT_EQ(held.dataBits, 8);
    EXPECT_EQ(held.parity, kQelParityNone);
    EXPECT_EQ(held.stopBits, kQelStopOne);

    const QelLineSettings asked{57600, 7, kQelParityEven, kQelStopTwo, QEL_FLOW_NONE, 1, 0};
    ASSERT_TRUE(qel_net::NetConfigure(client.get(), asked, &client.fault)) << client.fault.text;
    qel_net::NetGetSettings(client.get(), &held);
    EXPECT_EQ(held.rate, 57600u);
    EXPECT_EQ(held.dataBits, 7);
    EXPECT_EQ(held.parity, kQelParityEven);
    EXPECT_EQ(held.stopBits, kQelStopTwo);

    const Decoded sent = Decode(socket.Sent());
    EXPECT_EQ(sent.broken, 0u);
    EXPECT_FALSE(sent.unfinished);
    EXPECT_TRUE(sent.data.empty());
    const std::vector<Bytes> expected = {
        // The questions of the open, then the settings.
        Command(1, Be32(0)), Command(2, {0}), Command(3, {0}), Command(4, {0}),
        Command(1, Be32(57600)), Command(2, {7}), Command(3, {3}), Command(4, {2}),
        Command(5, {1}), Command(5, {8}), Command(5, {12}),
    };
    EXPECT_EQ(ComPortCommands(sent), expected);
}

// Data dense in 0xFF written while another thread moves DTR, on a socket
// that takes one byte per send: no command lands between the two bytes of
// a doubled 0xFF or inside the data's encoding, and none inside another
// command.
TEST(NetClientPiecesTest, CommandsNeverCutTheDataWhenEverySendTakesOneByte) {
    QelSocket socket;
    socket.sendTakes = 1;
    ComPortServer server(socket);
    Client client(socket);
    ASSERT_NE(client.get(), nullptr);
    ASSERT_TRUE(qel_net::NetConnect(client.get(), &client.fault)) << client.fault.text;

    const Bytes data = RandomBytes(4000, 7, 50);
    // DTR moves for as long as the data goes out, so that the commands fall
    // among the data's sends.
    std::atomic<bool> finished{false};
    int toggles = 0;
    std::thread modem([&] {
        while (!finished.load()) {
            qel_net::NetFault fault{};
            EXPECT_TRUE(qel_net::NetSetModem(client.get(), kQelDtr, toggles % 2 == 0, &fault))
                << fault.text;
            ++toggles;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    size_t done = 0;
    const auto start = Clock::now();
    while (done < data.size() && Clock::now() - start < seconds(20)) {
        DWORD written = 0;
        qel_net::NetFault fault{};
        ASSERT_TRUE(qel_net::NetWrite(client.get(), data.data() + done,
                                      static_cast<DWORD>(std::min<size_t>(100, data.size() - done)),
                                      &written, &fault))
            << fault.text;
        done += written;
        std::this_thread::sleep_for(milliseconds(1));
    }
    finished.store(true);
    modem.join();
    ASSERT_GT(toggles, 2);

    const Decoded sent = Decode(socket.Sent());
    EXPECT_EQ(sent.data, data);
    EXPECT_EQ(sent.broken, 0u);
    EXPECT_FALSE(sent.unfinished);
    size_t dtr = 0;
    for (const Bytes& command : ComPortCommands(sent)) {
        if (command == Command(5, {8}) || command == Command(5, {9})) ++dtr;
    }
    EXPECT_EQ(dtr, static_cast<size_t>(toggles));
}

// A socket that stops taking bytes between the two bytes of a doubled 0xFF
// ends the write after its stall bound with the 0xFF counted as written;
// what follows, a command first and then the rest of the data, goes out
// after the 0xFF's second half, so the server reads the data whole.
TEST(NetClientPiecesTest, AStallInsideADoubledFfSendsItsSecondHalfFirst) {
    QelSocket socket;
    ComPortServer server(socket);
    Client client(socket);
    ASSERT_NE(client.get(), nullptr);
    ASSERT_TRUE(qel_net::NetConnect(client.get(), &client.fault)) << client.fault.text;
    const size_t opening = socket.Sent().size();

    socket.Open(2);  // "A" and the first 0xFF
    const Bytes first = {'A', 0xFF, 'B'};
    DWORD written = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(qel_net::NetWrite(client.get(), first.data(), 3, &written, &client.fault));
    EXPECT_LT(Clock::now() - start, seconds(5));
    EXPECT_EQ(written, 2u);
    const Bytes stalled = socket.Sent();
    EXPECT_EQ(Bytes(stalled.begin() + static_cast<long>(opening), stalled.end()),
              (Bytes{'A', 0xFF}));

    socket.Open(SIZE_MAX);
    ASSERT_TRUE(qel_net::NetSetModem(client.get(), kQelRts, true, &client.fault));
    const Bytes rest = {'B', 'C'};
    ASSERT_TRUE(qel_net::NetWrite(client.get(), rest.data(), 2, &written, &client.fault));
    EXPECT_EQ(written, 2u);

    const Decoded sent = Decode(socket.Sent());
    EXPECT_EQ(sent.data, (Bytes{'A', 0xFF, 'B', 'C'}));
    EXPECT_EQ(sent.broken, 0u);
    EXPECT_FALSE(sent.unfinished);
    const std::vector<Bytes> commands = ComPortCommands(sent);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), Command(5, {11}));
}

// The same stall with no write after it: the second half of the doubled
// 0xFF goes out once the socket takes bytes again, sent by the reader while
// it waits for data, so that the server does not hold a lone 0xFF until the
// host writes again (it may never).
TEST(NetClientPiecesTest, AStallInsideADoubledFfIsCompletedWithoutAnotherWrite) {
    QelSocket socket;
    ComPortServer server(socket);
    Client client(socket);
    ASSERT_NE(client.get(), nullptr);
    ASSERT_TRUE(qel_net::NetConnect(client.get(), &client.fault)) << client.fault.text;

    socket.Open(2);
    const Bytes data = {'A', 0xFF};
    DWORD written = 0;
    ASSERT_TRUE(qel_net::NetWrite(client.get(), data.data(), 2, &written, &client.fault));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Decode(socket.Sent()).data, (Bytes{'A'}));
    EXPECT_TRUE(Decode(socket.Sent()).unfinished) << "the 0xFF's first half alone";

    socket.Open(SIZE_MAX);
    uint8_t buffer[16];
    DWORD got = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(qel_net::NetRead(client.get(), buffer, sizeof buffer, 200, &got, &client.fault));
    EXPECT_LT(Clock::now() - start, seconds(5));
    EXPECT_EQ(got, 0u);
    const Decoded sent = Decode(socket.Sent());
    EXPECT_EQ(sent.data, data);
    EXPECT_FALSE(sent.unfinished);
}

}  // namespace
