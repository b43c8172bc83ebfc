// Network lines of the Win32 backend under Wine, through the public API as
// a Windows host reaches them: "rfc2217://127.0.0.1:PORT" and
// "tcp://127.0.0.1:PORT" served by a real ser2net (with-ser2net.sh starts
// it on the pseudo-terminal behind the session's COM port, whose device end
// the test plays through Win32 serial calls), and by a server of the test's
// own through Winsock for a refused port and a server that hangs up. The
// ser2net cases skip, with the reason, where ser2net is not installed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "loopback_server.h"
#include "pty_device.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const milliseconds kSlack(2000);

milliseconds Since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

std::string LastError(const CQel_Uart& port) {
    char text[512] = "";
    QelUart_LastError(&port, text, sizeof text);
    return text;
}

// Frame `seq` whose body holds what a Telnet decoder would take for
// commands, were a side to forget to double or undo an 0xFF: a doubled IAC,
// IAC SE, the start of a COM-PORT subnegotiation; its last byte is 0xFF.
Bytes TelnetLookalike(size_t length, uint32_t seq) {
    Bytes frame = LineFrame(length, seq, 7);
    const unsigned char planted[] = {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x01, 0xFF};
    const size_t at = 10 + (length - 10 - sizeof planted) / 2;
    for (size_t i = 0; i < sizeof planted; ++i) frame[at + i] = planted[i];
    frame.back() = 0xFF;
    return frame;
}

enum class Scheme { Rfc2217, Tcp };

const char* SchemeName(Scheme scheme) { return scheme == Scheme::Rfc2217 ? "Rfc2217" : "Tcp"; }

std::string SchemeNamed(const ::testing::TestParamInfo<Scheme>& scheme) {
    return SchemeName(scheme.param);
}

// The ser2net of with-ser2net.sh and the device behind it.
class Ser2netWineTest : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override {
        if (const char* failed = getenv("QEL_SER2NET_FAILED")) FAIL() << failed;
        if (const char* missing = getenv("QEL_SER2NET_MISSING")) GTEST_SKIP() << missing;
        const char* com = getenv("QEL_SER2NET_COM");
        ASSERT_NE(com, nullptr) << "run through tests/wine/with-ser2net.sh";
        device_ = std::make_unique<PtyDevice>(atoi(com));
    }

    std::string Url(Scheme scheme) const {
        const bool telnet = scheme == Scheme::Rfc2217;
        const char* port = getenv(telnet ? "QEL_SER2NET_RFC2217_PORT" : "QEL_SER2NET_TCP_PORT");
        return std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + (port ? port : "0");
    }

    // Opens the line at `rate` 8N1 and waits until ser2net holds the device:
    // a frame the host sends has reached it. (On a raw port the connect
    // completes before ser2net opens the device.)
    void OpenAndMeet(CQel_Uart& port, Scheme scheme, unsigned long rate = 115200) {
        const std::string url = Url(scheme);
        ASSERT_EQ(QelUart_OpenPortPathAt(&port, url.c_str(), rate, 8, 0, 0, 0), 1)
            << url << ": " << LastError(port);
        Bytes hello = TelnetLookalike(40, 1);
        ASSERT_EQ(port.WritePortData(hello.data(), static_cast<unsigned long>(hello.size())),
                  hello.size());
        ASSERT_EQ(device_->ReceiveExactly(hello.size(), milliseconds(5000)), hello);
    }

    std::unique_ptr<PtyDevice> device_;
};

// Reads frames until `count` have come or `bound` passed.
std::vector<Bytes> ReadFrames(CQel_Uart& port, size_t count, milliseconds bound) {
    std::vector<Bytes> got;
    const auto start = steady_clock::now();
    while (got.size() < count && Since(start) < bound) {
        if (QelUart_WaitForFrame(&port, 100) != QEL_WAIT_FRAME) continue;
        unsigned char buffer[2048];
        const unsigned short n = port.ReadPortData(buffer, sizeof buffer);
        if (n > 0) got.emplace_back(buffer, buffer + n);
    }
    return got;
}

struct Burst {
    const char* name;
    size_t frames;
    size_t chunk;  // frames per write of the device
    milliseconds gap;  // between the writes
};

// Every frame the device writes arrives whole and in order, none lost,
// none invented, no byte dropped: flat out and paced. The flat-out run
// prints the frames per second it measured.
TEST_P(Ser2netWineTest, EveryFrameTheDeviceWritesArrivesAndNoneIsLost) {
    const Burst bursts[] = {{"flat out", 1000, 1000, milliseconds(0)},
                            {"paced", 100, 5, milliseconds(20)}};
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(burst.name);
        CQel_Uart port;
        OpenAndMeet(port, GetParam());
        std::vector<Bytes> sent;
        for (size_t i = 0; i < burst.frames; ++i) {
            const size_t length = 12 + (i * 37) % 289;
            sent.push_back(length >= 40 && i % 3 == 0 ? TelnetLookalike(length, 100 + i)
                                                      : LineFrame(length, 100 + i, 3));
        }
        std::vector<Bytes> got;
        const auto start = steady_clock::now();
        std::thread reader([&] { got = ReadFrames(port, sent.size(), milliseconds(60000)); });
        for (size_t i = 0; i < sent.size(); i += burst.chunk) {
            Bytes chunk;
            for (size_t j = i; j < i + burst.chunk && j < sent.size(); ++j) {
                chunk.insert(chunk.end(), sent[j].begin(), sent[j].end());
            }
            device_->Send(chunk);
            if (burst.gap.count() > 0) std::this_thread::sleep_for(burst.gap);
        }
        reader.join();
        const milliseconds took = Since(start);
        QelCounters counters{};
        ASSERT_EQ(QelUart_GetCounters(&port, &counters), 1);
        EXPECT_EQ(got.size(), sent.size()) << "lost " << sent.size() - got.size();
        EXPECT_TRUE(got == sent) << "a frame arrived changed or out of order";
        EXPECT_EQ(counters.dwBytesDropped, 0u);
        EXPECT_EQ(counters.dwFramesDisplaced, 0u);
        EXPECT_EQ(counters.dwResendsAsked, 0u);
        if (burst.gap.count() == 0) {
            const double seconds = static_cast<double>(took.count()) / 1000.0;
            printf("[ measured ] %s under Wine, %zu frames flat out: %zu received, %zu lost, "
                   "%.0f frames/s\n",
                   SchemeName(GetParam()), sent.size(), got.size(), sent.size() - got.size(),
                   seconds > 0 ? static_cast<double>(got.size()) / seconds : 0.0);
            RecordProperty("frames_per_second",
                           static_cast<int>(seconds > 0 ? got.size() / seconds : 0));
        }
        EXPECT_EQ(port.ClosePort(), 1);
    }
}

// A reader that waits for input opens its line for that (the DLL opens a
// COM port overlapped then): a network path still opens a network line,
// and every frame arrives.
TEST_P(Ser2netWineTest, AReaderThatWaitsForInputGetsEveryFrame) {
    CQel_Uart port;
    ASSERT_EQ(QelUart_SetWakeOnInput(&port, 1), 1);
    OpenAndMeet(port, GetParam());
    std::vector<Bytes> sent;
    Bytes stream;
    for (uint32_t i = 0; i < 200; ++i) {
        sent.push_back(TelnetLookalike(40 + (i * 13) % 200, 500 + i));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    device_->Send(stream);
    const std::vector<Bytes> got = ReadFrames(port, sent.size(), milliseconds(20000));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    const auto start = steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_LT(Since(start), kSlack);
}

// A frame the host writes reaches the device whole, 0xFF and all.
TEST_P(Ser2netWineTest, FramesTheHostWritesReachTheDevice) {
    CQel_Uart port;
    OpenAndMeet(port, GetParam());
    for (size_t length : {12u, 100u, 1024u}) {
        SCOPED_TRACE(length);
        Bytes frame = length >= 40 ? TelnetLookalike(length, 7) : LineFrame(length, 7);
        ASSERT_EQ(port.WritePortData(frame.data(), static_cast<unsigned long>(frame.size())),
                  frame.size());
        EXPECT_EQ(device_->ReceiveExactly(frame.size(), milliseconds(5000)), frame);
    }
    EXPECT_EQ(port.ClosePort(), 1);
}

// A ClosePort while the reader waits on an idle line returns at once: the
// line's cancel and stop reach Winsock's waits.
TEST_P(Ser2netWineTest, ClosePortOnAnIdleLineReturnsAtOnce) {
    CQel_Uart port;
    OpenAndMeet(port, GetParam());
    std::this_thread::sleep_for(milliseconds(300));
    const auto start = steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_LT(Since(start), kSlack);
    EXPECT_EQ(port.IsOpen(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netWineTest,
                         ::testing::Values(Scheme::Rfc2217, Scheme::Tcp),
                         SchemeNamed);

class Ser2netWineSettingsTest : public Ser2netWineTest {};

// The settings the host sets go to the server, and the line reports what
// the server confirmed.
TEST_P(Ser2netWineSettingsTest, TheLineReportsTheSettingsTheServerConfirmed) {
    CQel_Uart port;
    OpenAndMeet(port, Scheme::Rfc2217, 9600);
    QelLineState state{};
    ASSERT_EQ(QelUart_GetLineState(&port, &state), 1);
    EXPECT_EQ(state.dwBaudRate, 9600u);
    struct Setting {
        unsigned long rate;
        unsigned char size, parity, stop;
    };
    const Setting settings[] = {
        {57600, 8, 1, 0}, {19200, 7, 2, 2}, {230400, 8, 0, 0}, {1200, 6, 4, 2}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.rate);
        ASSERT_EQ(port.SetState(s.rate, s.size, s.parity, s.stop), 1) << LastError(port);
        ASSERT_EQ(QelUart_GetLineState(&port, &state), 1);
        EXPECT_EQ(state.dwBaudRate, s.rate);
        EXPECT_EQ(state.byteSize, s.size);
        EXPECT_EQ(state.parity, s.parity);
        EXPECT_EQ(state.stopBits, s.stop);
    }
    EXPECT_EQ(port.ClosePort(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rfc2217, Ser2netWineSettingsTest, ::testing::Values(Scheme::Rfc2217),
                         SchemeNamed);

// Opens that fail say why, naming the server, within the connect bound.
TEST(NetLineWineTest, ARefusedPortGivesItsReason) {
    const int refusing = LoopbackServer::RefusingPort();
    for (const char* scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        const std::string server = "127.0.0.1:" + std::to_string(refusing);
        const std::string url = std::string(scheme) + "://" + server;
        CQel_Uart port;
        const auto start = steady_clock::now();
        EXPECT_EQ(QelUart_OpenPortPath(&port, url.c_str()), 0);
        EXPECT_LT(Since(start), milliseconds(2000) + kSlack);
        EXPECT_EQ(port.IsOpen(), 0);
        EXPECT_EQ(LastError(port), "no server answers at " + server + " (Connection refused)");
    }
}

TEST(NetLineWineTest, APathThatIsNoNetworkAddressSaysWhichPartIsWrong) {
    CQel_Uart port;
    EXPECT_EQ(QelUart_OpenPortPath(&port, "rfc2217://127.0.0.1"), 0);
    const std::string reason = LastError(port);
    EXPECT_NE(reason.find("rfc2217://127.0.0.1"), std::string::npos) << reason;
    EXPECT_NE(reason.find("port"), std::string::npos) << reason;
}

// A server that hangs up: the host learns it as a hang-up, with the reason.
TEST(NetLineWineTest, AServerThatHangsUpIsAHangUpWithItsReason) {
    LoopbackServer server;
    const std::string name = "127.0.0.1:" + std::to_string(server.Port());
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPathAt(&port, ("tcp://" + name).c_str(), 115200, 8, 0, 0, 0), 1)
        << LastError(port);
    ASSERT_TRUE(server.Accept(milliseconds(5000)));
    const Bytes frame = LineFrame(30, 5);
    ASSERT_TRUE(server.Send(std::vector<uint8_t>(frame.begin(), frame.end())));
    ASSERT_EQ(QelUart_WaitForFrame(&port, 5000), QEL_WAIT_FRAME);
    unsigned char buffer[64];
    EXPECT_EQ(port.ReadPortData(buffer, sizeof buffer), frame.size());
    server.CloseConnection();
    const auto start = steady_clock::now();
    EXPECT_EQ(QelUart_WaitForFrame(&port, 10000), QEL_WAIT_HUNG_UP);
    EXPECT_LT(Since(start), kSlack);
    EXPECT_EQ(QelUart_LineHungUp(&port), 1);
    EXPECT_EQ(LastError(port), "the server at " + name + " hung up");
    EXPECT_EQ(port.ClosePort(), 1);
}

}  // namespace
