// The network line's calls (QelLineOpen, QelLineRead, QelLineWrite,
// QelLineConfigure, QelLineSetModem, QelLineDiscardInput), called directly, against
// device servers of the tests' own on the loopback address: servers that
// behave, whose every command is recorded and checked byte for byte, and
// servers that send garbage, flood the client with negotiations, leave
// subnegotiations unfinished, never answer, or hang up in the middle of a
// frame. Every call returns within its bound, and the data that comes out is
// exactly the data the device sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_streams.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "qel_uart/qel_uart_ext.h"
#include "platform/reader_wait.h"
#include "script_server.h"
#include "telnet_reference.h"
#include "wait_for.h"

namespace {

using namespace telnet_ref;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The line's bounds: opening (connect, then the server's agreement) 2 s
// each, a setting's answers 1 s; the checks allow generous slack above them.
constexpr auto kOpenBound = seconds(6);
constexpr auto kAnswerBound = seconds(4);
constexpr auto kWait = seconds(10);

HANDLE OpenLine(const std::string& path) {
    return QelLineOpen(path.c_str());
}

// A line handle that is closed at the end of the test.
class Line {
public:
    explicit Line(const std::string& path) : handle_(OpenLine(path)) {}
    ~Line() {
        if (handle_ != INVALID_HANDLE_VALUE) QelLineClose(handle_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    HANDLE get() const { return handle_; }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// What QelLineRead returned until `count` bytes had come, a read failed or
// `timeout` passed.
struct ReadResult {
    Bytes bytes;
    bool failed = false;
};

ReadResult ReadBytes(HANDLE line, size_t count, milliseconds timeout = kWait) {
    ReadResult result;
    const auto deadline = Clock::now() + timeout;
    while (result.bytes.size() < count && Clock::now() < deadline) {
        unsigned char buffer[4096];
        DWORD got = 0;
        if (!QelLineRead(line, buffer, sizeof buffer, &got)) {
            result.failed = true;
            break;
        }
        result.bytes.insert(result.bytes.end(), buffer, buffer + got);
        if (got == 0) std::this_thread::sleep_for(milliseconds(1));
    }
    return result;
}

// Reads until a read fails or `timeout` passes.
ReadResult ReadUntilFailure(HANDLE line, milliseconds timeout) {
    return ReadBytes(line, SIZE_MAX, timeout);
}

bool WriteAll(HANDLE line, const Bytes& bytes) {
    DWORD written = 0;
    return QelLineWrite(line, bytes.data(), static_cast<DWORD>(bytes.size()), &written) &&
           written == bytes.size();
}

// The client's negotiations as the server read them.
std::vector<Event> ClientNegotiations(const Bytes& received) {
    std::vector<Event> negotiations;
    for (const Event& e : Decode(received).events) {
        if (e.command != kSb) negotiations.push_back(e);
    }
    return negotiations;
}

// ---------------------------------------------------------------------------
// Opening

TEST(NetOpenTest, OpensWhereTheServerAgreesAndFailsWithinItsBoundElsewhere) {
    struct Case {
        const char* name;
        const char* scheme;
        Script script;
        bool opens;
    };
    const Bytes noComPort = Cat({Negotiation(kWill, 3), Negotiation(kDo, 3),
                                 Negotiation(kWill, 0), Negotiation(kDo, 0)});
    Bytes flood;
    for (int round = 0; round < 5; ++round) {
        for (uint8_t command : {kDo, kWill, kDont, kWont}) {
            for (int option = 0; option < 256; ++option) {
                if (option != kComPort) {
                    const Bytes n = Negotiation(command, static_cast<uint8_t>(option));
                    flood.insert(flood.end(), n.begin(), n.end());
                }
            }
        }
    }
    const Case cases[] = {
        {"a server that agrees", "rfc2217",
         [](ScriptConnection& c) {
             c.Send(DeviceServer::AgreeingOpening());
             c.Idle();
         },
         true},
        {"one that agrees after a flood of negotiations", "rfc2217",
         [flood](ScriptConnection& c) {
             c.Send(flood);
             c.Send(Negotiation(kDo, kComPort));
             while (c.ReadSome(milliseconds(50))) {
             }
         },
         true},
        {"one that agrees inside a flood of half-finished subnegotiations", "rfc2217",
         [](ScriptConnection& c) {
             for (int i = 0; i < 2000; ++i) {
                 c.Send({kIac, kSb, kComPort, 107, static_cast<uint8_t>(i), kIac, kNop});
             }
             c.Send(Cat({{kIac, kSb, kComPort, 1}, Negotiation(kDo, kComPort)}));
             c.Idle();
         },
         true},
        {"one that never answers", "rfc2217", [](ScriptConnection& c) { c.Idle(); }, false},
        {"one that never answers, raw", "tcp", [](ScriptConnection& c) { c.Idle(); }, true},
        {"one that sends garbage", "rfc2217",
         [](ScriptConnection& c) {
             std::mt19937 random(7);
             for (int i = 0; i < 200 && !c.Stopping(); ++i) {
                 Bytes garbage(1000);
                 for (auto& b : garbage) b = static_cast<uint8_t>(random() % 250);  // no IAC
                 if (!c.Send(garbage)) break;
             }
             c.Idle();
         },
         false},
        {"one that refuses the serial port option", "rfc2217",
         [noComPort](ScriptConnection& c) {
             c.Send(noComPort);
             c.ReadUntil([](const Bytes& got) {
                 for (const Event& e : Decode(got).events) {
                     if (e.command == kWill && e.option == kComPort) return true;
                 }
                 return false;
             }, seconds(5));
             c.Send(Negotiation(kDont, kComPort));
             c.Idle();
         },
         false},
        {"one that says nothing of the serial port option", "rfc2217",
         [noComPort](ScriptConnection& c) {
             c.Send(noComPort);
             c.Idle();
         },
         false},
        {"one that hangs up at once", "rfc2217", [](ScriptConnection& c) { c.Close(); }, false},
        {"one that resets at once", "rfc2217", [](ScriptConnection& c) { c.Reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        const auto start = Clock::now();
        Line line(server.Url(c.scheme));
        const long long took = MsSince(start);
        EXPECT_EQ(line.ok(), c.opens);
        EXPECT_LT(took, std::chrono::duration_cast<milliseconds>(kOpenBound).count());
        if (!c.opens) {
            EXPECT_EQ(server.Connections(), 1) << "the host name resolves once, one connection";
        }
    }
}

// An open that waits for a server that says nothing ends at once when the
// thread's synchronous I/O is cancelled.
struct OpenOnThread {
    explicit OpenOnThread(std::string p) : path(std::move(p)) {
        thread = CreateThread(nullptr, 0, &OpenOnThread::Run, this, 0, nullptr);
    }
    ~OpenOnThread() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        if (line != INVALID_HANDLE_VALUE) QelLineClose(line);
    }
    static unsigned long QEL_WINAPI Run(void* self) {
        auto* o = static_cast<OpenOnThread*>(self);
        o->started = true;
        o->line = OpenLine(o->path);
        o->done = true;
        return 0;
    }
    std::string path;
    HANDLE thread;
    HANDLE line = INVALID_HANDLE_VALUE;
    std::atomic<bool> started{false}, done{false};
};

TEST(NetOpenTest, ACancelEndsTheWaitForASilentServer) {
    ScriptServer server([](ScriptConnection& c) { c.Idle(); });
    OpenOnThread open(server.Url("rfc2217"));
    ASSERT_TRUE(server.WaitConnections(1, kWait));
    const auto start = Clock::now();
    // The open may not wait yet when the first cancel comes: cancel until
    // it has ended.
    while (!open.done && MsSince(start) < 1500) {
        CancelSynchronousIo(open.thread);
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(open.done);
    EXPECT_LT(MsSince(start), 1500) << "ended by the cancel, not by its bound";
    EXPECT_EQ(WaitForSingleObject(open.thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(open.line, INVALID_HANDLE_VALUE);
}

TEST(NetOpenTest, PathsThatNameNoServerFailAtOnce) {
    const int closed = ClosedLoopbackPort();
    const std::string paths[] = {
        "rfc2217://127.0.0.1:" + std::to_string(closed),
        "tcp://127.0.0.1:" + std::to_string(closed),
        "rfc2217://127.0.0.1",
        "rfc2217://127.0.0.1:",
        "rfc2217://127.0.0.1:0",
        "tcp://127.0.0.1:65536",
        "tcp://127.0.0.1:-1",
        "rfc2217://:" + std::to_string(closed),
        "rfc2217://user:secret@127.0.0.1:" + std::to_string(closed),
        "rfc2217://127.0.0.1:" + std::to_string(closed) + "/path",
        "telnet://127.0.0.1:" + std::to_string(closed),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        Line line(path);
        EXPECT_FALSE(line.ok());
        EXPECT_LT(MsSince(start), 3000);
    }
}

// A host name resolves to every address it has; the line connects to the
// one the server listens on (localhost may name ::1 first).
TEST(NetOpenTest, AHostNameReachesTheServerOnTheAddressItListensOn) {
#if defined(__SANITIZE_THREAD__)
    // A name is looked up by the C library's own resolver threads, which it
    // starts past the thread sanitizer's view; the other builds run this.
    GTEST_SKIP() << "the thread sanitizer cannot follow the resolver's threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer cannot follow the resolver's threads";
#endif
#endif
    DeviceServer server;
    const std::string path = "rfc2217://localhost:" + std::to_string(server.Server().Port());
    const auto start = Clock::now();
    Line line(path);
    EXPECT_TRUE(line.ok());
    EXPECT_LT(MsSince(start), std::chrono::duration_cast<milliseconds>(kOpenBound).count());
    const Bytes data = RandomBytes(100, 14, 20);
    server.SendData(data);
    EXPECT_EQ(ReadBytes(line.get(), data.size()).bytes, data);
}

// A server that asks for every option there is, over and over: the client
// refuses each option it does not take once, and answers nothing else.
TEST(NetOpenTest, AFloodOfNegotiationsIsRefusedOncePerOption) {
    ScriptServer server([](ScriptConnection& c) {
        c.Send(DeviceServer::AgreeingOpening());
        for (int round = 0; round < 20; ++round) {
            Bytes flood;
            for (uint8_t command : {kDo, kWill}) {
                for (int option = 0; option < 256; ++option) {
                    if (option == kComPort || option == 0 || option == 3) continue;
                    const Bytes n = Negotiation(command, static_cast<uint8_t>(option));
                    flood.insert(flood.end(), n.begin(), n.end());
                }
            }
            c.Send(flood);
        }
        c.Send(Bytes{'e', 'n', 'd'});
        while (c.ReadSome(milliseconds(50))) {
        }
    });
    Line line(server.Url("rfc2217"));
    ASSERT_TRUE(line.ok());
    // The data behind the flood: the flood has been read by then.
    EXPECT_EQ(ReadBytes(line.get(), 3).bytes, (Bytes{'e', 'n', 'd'}));
    int refusals[256] = {};
    auto count = [&] {
        std::fill(std::begin(refusals), std::end(refusals), 0);
        int refused = 0;
        for (const Event& e : ClientNegotiations(server.Received(0))) {
            if (e.option == kComPort || e.option == 0 || e.option == 3) continue;
            EXPECT_TRUE(e.command == kDont || e.command == kWont) << e;
            if (refusals[e.option]++ == 0) ++refused;
        }
        return refused == 253;
    };
    EXPECT_TRUE(WaitFor(count, kWait)) << "every option the client does not take refused";
    // A repeated refusal would have been sent by now: the 'end' behind the
    // flood has been read.
    count();
    for (int option = 0; option < 256; ++option) {
        if (option == kComPort || option == 0 || option == 3) continue;
        EXPECT_EQ(refusals[option], 1) << "option " << option;
    }
}

// What a network line tells the reader about its timing: bytes handed on as
// the server sends them, in no adapter's packets, and held back for as long
// as one TCP retransmission may take, beyond Linux's shortest retransmission
// time-out of 200 ms.
TEST(NetOpenTest, ALineTellsNoPacketsAndADeliveryPeriodThatCoversARetransmission) {
    for (const char* scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        const bool telnet = std::string(scheme) == "rfc2217";
        ScriptServer server([telnet](ScriptConnection& c) {
            if (telnet) c.Send(DeviceServer::AgreeingOpening());
            c.Idle();
        });
        Line line(server.Url(scheme));
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(QelLinePacketBytes(line.get()), 0u);
        EXPECT_GT(QelLineDeliveryPeriod(line.get()), 200u);
    }
}

// ---------------------------------------------------------------------------
// Data

class NetDataTest : public ::testing::TestWithParam<bool> {
protected:
    bool telnet() const { return GetParam(); }
};

TEST_P(NetDataTest, EveryByteValueArrivesAsTheDeviceSentIt) {
    DeviceServer server(telnet());
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    const Bytes data = Cat({AllByteValues(), RandomBytes(20000, 1, 30)});
    server.SendData(data);
    const ReadResult got = ReadBytes(line.get(), data.size());
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.bytes, data);
}

TEST_P(NetDataTest, EveryByteValueGoesOutEscapedOnTelnetAndAsItIsOnRawTcp) {
    DeviceServer server(telnet());
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    const Bytes data = Cat({AllByteValues(), RandomBytes(20000, 2, 30)});
    ASSERT_TRUE(WriteAll(line.get(), data));
    // The client's opening (negotiations and questions, no data) comes
    // before the data on the wire.
    const Bytes wire = telnet() ? Escape(data) : data;
    ASSERT_TRUE(WaitFor([&] { return server.Data().size() >= data.size(); }, kWait));
    const Bytes received = server.Server().Received(0);
    ASSERT_GE(received.size(), wire.size());
    EXPECT_EQ(Tail(received, received.size() - wire.size()), wire);
    EXPECT_EQ(server.Data(), data);
}

// Writes into a server that has stopped reading end short (within the
// line's stall bound); when it reads again, the stream it gets is the data
// of those writes, each as far as it was written, and nothing else: on
// Telnet no doubled 0xFF cut in two by a stall turns into a command.
TEST_P(NetDataTest, WritesCutShortByAStalledServerLeaveAWholeStream) {
    std::atomic<bool> reading{false};
    const bool isTelnet = telnet();
    ScriptServer server(
        [&reading, isTelnet](ScriptConnection& c) {
            if (isTelnet) c.Send(DeviceServer::AgreeingOpening());
            while (!c.Stopping()) {
                if (!reading) {
                    c.Idle(milliseconds(5));
                } else if (!c.ReadSome(milliseconds(5))) {
                    break;
                }
            }
        },
        4096);
    Line line(server.Url(telnet() ? "rfc2217" : "tcp"));
    ASSERT_TRUE(line.ok());
    Bytes written;
    int shortWrites = 0;
    long long longest = 0;
    for (uint32_t i = 0; i < 2000 && shortWrites < 8; ++i) {
        const Bytes chunk = RandomBytes(3000 + i % 7, 100 + i, 50);
        DWORD n = 0;
        const auto t = Clock::now();
        ASSERT_EQ(QelLineWrite(line.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n), 1);
        longest = std::max(longest, MsSince(t));
        ASSERT_LE(n, chunk.size());
        written.insert(written.end(), chunk.begin(), chunk.begin() + n);
        if (n < chunk.size()) ++shortWrites;
    }
    EXPECT_GE(shortWrites, 8) << "the server's buffers never filled";
    EXPECT_LT(longest, 2000) << "the longest write";
    reading = true;
    const Bytes last = {0xFF, 1, 0xFF};
    ASSERT_TRUE(WriteAll(line.get(), last));
    written.insert(written.end(), last.begin(), last.end());
    const auto decoded = [&] {
        const Bytes received = server.Received(0);
        return telnet() ? Decode(received) : Decoded{received, {}, false};
    };
    EXPECT_TRUE(WaitFor([&] { return decoded().data.size() >= written.size(); }, kWait));
    const Decoded got = decoded();
    EXPECT_EQ(got.data.size(), written.size());
    EXPECT_TRUE(got.data == written) << "the data differ";
    for (const Event& e : got.events) {
        const bool clients = e.command == kSb ? e.option == kComPort
                                              : e.option == kComPort || e.option == 0 || e.option == 3;
        EXPECT_TRUE(clients) << "a command the client never sent: " << e;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetDataTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& scheme) {
                             return scheme.param ? "Rfc2217" : "Tcp";
                         });

// On raw TCP there is no Telnet: the bytes of commands are data.
TEST(NetRawTest, TelnetCommandsAreDataOnRawTcp) {
    DeviceServer server(false);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    const Bytes data = Cat({DeviceServer::AgreeingOpening(), ComPort(107, {0}),
                            {kIac, kIac, kIac, kSb, 44, 1}});
    server.SendRaw(data);
    EXPECT_EQ(ReadBytes(line.get(), data.size()).bytes, data);
}

TEST(NetTelnetTest, CommandsBetweenTheDataBytesAreTakenOutAndTheDataArrivesWhole) {
    DeviceServer server;
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    const Bytes data = RandomBytes(30000, 3, 20);
    std::mt19937 random(4);
    server.SendRaw(WithAsides(data, random));
    const ReadResult got = ReadBytes(line.get(), data.size());
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.bytes, data);
    // Nothing more comes: no command's bytes were taken for data.
    EXPECT_EQ(ReadBytes(line.get(), 1, milliseconds(200)).bytes, Bytes{});
}

// A server that makes the client answer without end (it turns an option
// off and on again, over and over) and reads nothing: the answers cannot
// go out, yet every read returns within its bound, the data behind the
// flood arrives, and the handle closes at once.
TEST(NetTelnetTest, AServerThatForcesAnswersAndReadsNothingStallsNoRead) {
    const Bytes data = RandomBytes(4000, 13, 20);
    ScriptServer server(
        [&data](ScriptConnection& c) {
            c.Send(DeviceServer::AgreeingOpening());
            Bytes toggles;
            for (int i = 0; i < 20000; ++i) {
                toggles.insert(toggles.end(), {kIac, kDont, 0, kIac, kDo, 0});
            }
            for (int round = 0; round < 20; ++round) {
                if (!c.Send(toggles)) return;
            }
            c.Send(Escape(data));
            c.Idle();
        },
        4096);
    Line line(server.Url("rfc2217"));
    ASSERT_TRUE(line.ok());
    Bytes got;
    long long longest = 0;
    const auto start = Clock::now();
    while (got.size() < data.size() && MsSince(start) < 30000) {
        unsigned char buffer[4096];
        DWORD n = 0;
        const auto t = Clock::now();
        const BOOL ok = QelLineRead(line.get(), buffer, sizeof buffer, &n);
        longest = std::max(longest, MsSince(t));
        if (!ok) break;
        got.insert(got.end(), buffer, buffer + n);
        if (n == 0) std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_LT(longest, 3000) << "the longest read";
    EXPECT_EQ(got, data);
}

// The client answers the server's negotiations from the thread that reads
// while another thread writes data dense in 0xFF: no answer lands inside a
// doubled 0xFF, and the server reads exactly the data written and the
// answers.
TEST(NetTelnetTest, AnswersFromTheReadingThreadNeverCutTheWrittenData) {
    std::atomic<bool> done{false};
    ScriptServer server([&done](ScriptConnection& c) {
        c.Send(DeviceServer::AgreeingOpening());
        // Turns binary transmission off and on, over and over: each is
        // answered. It reads as it goes, so that the answers never stall.
        Bytes burst;
        for (int i = 0; i < 10; ++i) burst = Cat({burst, Negotiation(kDont, 0), Negotiation(kDo, 0)});
        for (int i = 0; i < 300 && !done; ++i) {
            if (!c.Send(burst) || !c.ReadSome(milliseconds(1))) return;
        }
        while (c.ReadSome(milliseconds(50))) {
        }
    });
    Line line(server.Url("rfc2217"));
    ASSERT_TRUE(line.ok());
    std::atomic<bool> readFailed{false};
    std::thread reader([&] {
        while (!done) {
            unsigned char buffer[512];
            DWORD n = 0;
            if (!QelLineRead(line.get(), buffer, sizeof buffer, &n)) {
                readFailed = true;
                break;
            }
            if (n != 0) readFailed = true;  // the server sends no data
        }
    });
    Bytes written;
    for (uint32_t i = 0; i < 400; ++i) {
        const Bytes chunk = RandomBytes(1 + i % 97, 200 + i, 60);
        if (!WriteAll(line.get(), chunk)) {
            ADD_FAILURE() << "write " << i << " failed";
            break;
        }
        written.insert(written.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(WaitFor([&] { return Decode(server.Received(0)).data.size() >= written.size(); },
                        kWait));
    done = true;
    reader.join();
    EXPECT_FALSE(readFailed);
    const Decoded got = Decode(server.Received(0));
    EXPECT_TRUE(got.data == written) << "the data differ; " << got.data.size() << " bytes of "
                                     << written.size();
    size_t answers = 0;
    for (const Event& e : got.events) {
        const bool clients = e.command == kSb ? e.option == kComPort
                                              : e.option == kComPort || e.option == 0 || e.option == 3;
        EXPECT_TRUE(clients) << "a command the client never sent: " << e;
        if (e.option == 0 && (e.command == kWont || e.command == kWill)) ++answers;
    }
    EXPECT_GT(answers, 100u) << "the answers went out between the writes";
}

// Subnegotiations that never end properly drop what they held, within the
// bound on a subnegotiation's length: bytes inside them never come out as
// data, the data after them does, and the line counts the bytes they took.
TEST(NetTelnetTest, HalfFinishedSubnegotiationsHideTheirBytesAndNothingElse) {
    const Bytes a = RandomBytes(300, 5, 20), b = RandomBytes(300, 6, 20), c = RandomBytes(300, 7, 20);
    // Escaped, at most 240 bytes: every subnegotiation below stays within
    // the bound.
    const Bytes hidden = RandomBytes(120, 8, 20);
    const size_t wire = Escape(hidden).size();
    DeviceServer server;
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    QelLineBytesLost(line.get());  // whatever the open dropped is not this test's
    server.SendData(a);
    // Unfinished, ended by a command that carries nothing (a signature, of
    // no fixed length).
    server.SendRaw(Cat({{kIac, kSb, kComPort, 100}, Escape(hidden), {kIac, kNop}}));
    server.SendData(b);
    // Unfinished, ended by a negotiation, and one ended by the next.
    server.SendRaw(Cat({{kIac, kSb, 24}, Escape(hidden), Negotiation(kDo, 24)}));
    server.SendRaw(Cat({{kIac, kSb, kComPort, 100}, Escape(hidden), ComPort(107, {0})}));
    // Longer than the bytes kept, and finished: no fault.
    server.SendRaw(Subnegotiation(24, hidden));
    server.SendData(c);
    const Bytes expected = Cat({a, b, c});
    EXPECT_EQ(ReadBytes(line.get(), expected.size()).bytes, expected);
    EXPECT_EQ(ReadBytes(line.get(), 1, milliseconds(200)).bytes, Bytes{});
    EXPECT_EQ(QelLineBytesLost(line.get()), (4 + wire) + (3 + wire) + (4 + wire));
    EXPECT_EQ(QelLineBytesLost(line.get()), 0u) << "each byte is handed on once";
    // Unfinished with an escaped 0xFF and IAC IAC as its last bytes, then
    // ended by a break: the data behind it comes, none of it.
    server.SendRaw(Cat({{kIac, kSb, kComPort, 100}, Escape(hidden), {kIac, kIac, kIac, 243}}));
    server.SendData(a);
    EXPECT_EQ(ReadBytes(line.get(), a.size()).bytes, a);
    EXPECT_EQ(ReadBytes(line.get(), 1, milliseconds(200)).bytes, Bytes{});
    EXPECT_EQ(QelLineBytesLost(line.get()), 4 + wire + 2);
}

// Subnegotiations that never end at all: an answer whose value has come
// ends with it and the data behind it arrives whole; any other ends at the
// bound, and only the data inside the bound is lost. The line counts what
// they took, and reads the answers that follow.
TEST(NetTelnetTest, SubnegotiationsThatNeverEndCostTheDataAtMostTheirBound) {
    // `a` follows the broken subnegotiation as it is, so it holds no 0xFF:
    // the bytes it hides are then as many as the wire bytes.
    Bytes a = RandomBytes(400, 15, 0);
    std::replace(a.begin(), a.end(), uint8_t{0xFF}, uint8_t{0x7E});
    const Bytes b = RandomBytes(400, 16, 20);
    struct Case {
        const char* name;
        Bytes opening;   // the broken subnegotiation, up to the data
        size_t lost;     // the bytes it takes of the stream, its own included
    };
    const Case cases[] = {
        {"a modem state answer", {kIac, kSb, kComPort, 107, 0x10}, 5},
        {"a baud rate answer", {kIac, kSb, kComPort, 101, 0, 0, 0x25, 0x80}, 8},
        {"a flow control suspend", {kIac, kSb, kComPort, 108}, 4},
        {"a signature", {kIac, kSb, kComPort, 100}, 256},
        {"another option", {kIac, kSb, 24}, 256},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeviceServer server;
        Line line(server.Url());
        ASSERT_TRUE(line.ok());
        QelLineBytesLost(line.get());
        server.SendRaw(Cat({k.opening, a}));
        // The answers behind it are read: the line reports the rate.
        server.SendRaw(ComPort(101, Be32(19200)));
        server.SendData(b);
        const Bytes sent = Cat({a, b});
        const size_t hiddenData = k.lost - k.opening.size();
        const Bytes expected(sent.begin() + static_cast<long>(hiddenData), sent.end());
        EXPECT_EQ(ReadBytes(line.get(), expected.size()).bytes, expected);
        EXPECT_EQ(QelLineBytesLost(line.get()), k.lost);
        QelLineSettings held{};
        ASSERT_TRUE(QelLineGetSettings(line.get(), &held));
        EXPECT_EQ(held.rate, 19200u);
    }
}

// The server sends a flood of device data before its agreement to the
// serial port option and its answers to the open's questions: the open
// reads on past the data to them, and keeps the newest data, up to the
// pending bound, for the first read; the older bytes are counted as lost.
TEST(NetOpenTest, DataBeforeTheAnswersToTheOpenIsKeptUpToItsBound) {
    const size_t kPending = 64 * 1024;
    const Bytes flood = RandomBytes(200 * 1024, 17, 10);
    DeviceServer::Options options;
    options.opening = Cat({Escape(flood), DeviceServer::AgreeingOpening()});
    options.answer = DeviceServer::Echo();
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    QelLineSettings held{};
    ASSERT_TRUE(QelLineGetSettings(line.get(), &held));
    EXPECT_EQ(held.rate, 9600u) << "the answer to the open's question was read";
    const Bytes newest(flood.end() - static_cast<long>(kPending), flood.end());
    EXPECT_EQ(ReadBytes(line.get(), kPending).bytes, newest);
    EXPECT_EQ(QelLineBytesLost(line.get()), flood.size() - kPending);
    // Nothing older comes after them.
    EXPECT_EQ(ReadBytes(line.get(), 1, milliseconds(200)).bytes, Bytes{});
}

// A server that ends the connection within the settle bound of the open
// (as ser2net does to a client of a port another one holds) fails the
// open, on both schemes; one that keeps it longer opens.
TEST(NetOpenTest, AConnectionTheServerEndsAtOnceIsAFailedOpen) {
    struct Case {
        const char* name;
        bool telnet;
        Script script;
        bool opens;
    };
    const Bytes inUse = {'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'};
    const Case cases[] = {
        {"tcp, closed at once", false, [](ScriptConnection& c) { c.Close(); }, false},
        {"tcp, reset at once", false, [](ScriptConnection& c) { c.Reset(); }, false},
        {"tcp, a line of text and closed", false,
         [inUse](ScriptConnection& c) {
             c.Send(inUse);
             c.Close();
         },
         false},
        {"rfc2217, agreed, answered and closed", true,
         [](ScriptConnection& c) {
             c.Send(DeviceServer::AgreeingOpening());
             c.ReadUntil([](const Bytes& got) {
                 size_t questions = 0;
                 for (const Event& e : Decode(got).events) questions += e.command == kSb;
                 return questions >= 4;
             }, seconds(5));
             c.Send(Cat({ComPort(101, Be32(9600)), ComPort(102, {8}), ComPort(103, {1}),
                         ComPort(104, {1})}));
             c.Close();
         },
         false},
        {"tcp, closed after 400 ms", false,
         [](ScriptConnection& c) {
             c.Idle(milliseconds(400));
             c.Close();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        const auto start = Clock::now();
        Line line(server.Url(c.telnet ? "rfc2217" : "tcp"));
        EXPECT_EQ(line.ok(), c.opens);
        EXPECT_LT(MsSince(start), std::chrono::duration_cast<milliseconds>(kOpenBound).count());
        EXPECT_EQ(server.Connections(), 1);
    }
}

// A server that hangs up (or resets the connection) in the middle of the
// data: what came before is read, then the reads fail, within the bound.
TEST(NetHangUpTest, AServerThatHangsUpMidStreamEndsTheReads) {
    struct Case {
        const char* name;
        bool telnet;
        bool reset;
    };
    const Case cases[] = {{"rfc2217, closed", true, false},
                          {"rfc2217, reset", true, true},
                          {"tcp, closed", false, false},
                          {"tcp, reset", false, true}};
    const Bytes data = RandomBytes(777, 9, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> hangUp{false};
        ScriptServer server([&](ScriptConnection& conn) {
            if (c.telnet) conn.Send(DeviceServer::AgreeingOpening());
            conn.Send(c.telnet ? Escape(data) : data);
            // The client's opening is read, so that a close is a close and
            // not a reset for data left unread.
            while (!hangUp && conn.ReadSome(milliseconds(5))) {
            }
            if (c.reset) {
                conn.Reset();
            } else {
                conn.Close();
            }
        });
        Line line(server.Url(c.telnet ? "rfc2217" : "tcp"));
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(ReadBytes(line.get(), data.size()).bytes, data);
        hangUp = true;
        const auto start = Clock::now();
        const ReadResult rest = ReadUntilFailure(line.get(), kWait);
        EXPECT_TRUE(rest.failed);
        EXPECT_LT(MsSince(start), 3000);
        EXPECT_EQ(rest.bytes, Bytes{});
        // And it stays hung up.
        unsigned char buffer[16];
        DWORD got = 99;
        EXPECT_EQ(QelLineRead(line.get(), buffer, sizeof buffer, &got), 0);
    }
}

// A server that stops reading while the host writes steadily: the writes
// end short once the send queue is at its bound, the first write after the
// server has acknowledged nothing for 20 s fails (QelLineWrite returns FALSE,
// not a short success), every later write fails, and the reads beside the
// writes fail with it.
TEST(NetHangUpTest, AServerThatStopsReadingFailsTheWritesAfterTheDrainBound) {
    DeviceServer::Options options;
    options.telnet = false;
    options.receiveBuffer = 4096;
    options.readsUpTo = 1024;
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    std::atomic<bool> readFailed{false};
    std::atomic<long long> readFailedAt{0};
    const auto start = Clock::now();
    std::thread reader([&] {
        const ReadResult r = ReadUntilFailure(line.get(), seconds(40));
        readFailed = r.failed;
        readFailedAt = MsSince(start);
    });
    const Bytes chunk = RandomBytes(64, 77);
    long long failedAt = -1;
    int shortWrites = 0;
    while (MsSince(start) < 40000) {
        DWORD n = 0;
        const auto t = Clock::now();
        if (!QelLineWrite(line.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n)) {
            failedAt = MsSince(start);
            break;
        }
        if (n < chunk.size()) ++shortWrites;
        std::this_thread::sleep_until(t + milliseconds(1));
    }
    EXPECT_GT(shortWrites, 0);
    EXPECT_GE(failedAt, 19000) << "the writes failed before the bound";
    EXPECT_LE(failedAt, 25000) << "the writes failed after the bound";
    DWORD n = 99;
    EXPECT_EQ(QelLineWrite(line.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n),
              0);
    EXPECT_EQ(n, 0u);
    reader.join();
    EXPECT_TRUE(readFailed);
    EXPECT_LT(readFailedAt - failedAt, 3000) << "the read went on after the hang-up";
}

// ---------------------------------------------------------------------------
// Settings, modem lines and purges

QelLineSettings CurrentState(HANDLE line) {
    QelLineSettings held{};
    EXPECT_EQ(QelLineGetSettings(line, &held), 1);
    return held;
}

// The line takes the server's answers as it reads: a read where no data
// comes, so that what the server answered since is taken.
void TakeAnswers(HANDLE line) {
    unsigned char buffer[64];
    DWORD got = 0;
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &got), 1);
    EXPECT_EQ(got, 0u) << "no data in these tests";
}

// Reads (taking the answers) until the settings say what `match` wants.
bool StateBecomes(HANDLE line, const std::function<bool(const QelLineSettings&)>& match) {
    return WaitFor([&] {
        TakeAnswers(line);
        return match(CurrentState(line));
    }, kWait);
}

// Whole settings, as the library's SetState asks them.
QelLineSettings Settings(DWORD baud, BYTE size = 8, BYTE parity = kQelParityNone,
                         BYTE stop = kQelStopOne, bool dtr = true, bool rts = true) {
    return QelLineSettings{baud, size, parity, stop, QEL_FLOW_NONE,
                           static_cast<BYTE>(dtr ? 1 : 0), static_cast<BYTE>(rts ? 1 : 0)};
}

// Waits until the server has recorded more than `count` commands, and a
// little longer for any that follow them.
std::vector<Bytes> CommandsAfter(DeviceServer& server, size_t count, size_t atLeast) {
    WaitFor([&] { return server.Commands().size() >= count + atLeast; }, kWait);
    std::this_thread::sleep_for(milliseconds(50));
    const std::vector<Bytes> all = server.Commands();
    return std::vector<Bytes>(all.begin() + static_cast<long>(std::min(count, all.size())), all.end());
}

TEST(NetSettingsTest, ConfigureSendsEachSettingAsItsCommand) {
    struct Case {
        DWORD baud;
        BYTE size;
        BYTE parity;  // kQelParityNone...
        BYTE stop;    // kQelStopOne, kQelStopTwo
        bool dtr, rts;
        uint8_t parityCode, stopCode;
    };
    const Case cases[] = {
        {115200, 8, kQelParityNone, kQelStopTwo, true, true, 1, 2},
        {9600, 7, kQelParityEven, kQelStopOne, false, true, 3, 1},
        {300, 5, kQelParityOdd, kQelStopOne, true, false, 2, 1},
        {921600, 6, kQelParityMark, kQelStopTwo, false, false, 4, 2},
        {57600, 8, kQelParitySpace, kQelStopOne, true, true, 5, 1},
        {1000000, 8, kQelParityNone, kQelStopOne, true, true, 1, 1},
        {4000000, 8, kQelParityNone, kQelStopOne, true, true, 1, 1},
        {230400, 8, kQelParityEven, kQelStopTwo, false, true, 3, 2},
    };
    DeviceServer server;
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    // The questions the client asks on opening.
    ASSERT_TRUE(WaitFor([&] { return server.Commands().size() >= 4; }, kWait));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << int{c.size} << " parity "
                                        << int{c.parity} << " stop " << int{c.stop} << " dtr "
                                        << c.dtr << " rts " << c.rts);
        const size_t before = CommandsAfter(server, 0, 0).size();
        QelLineSettings dcb = Settings(c.baud, c.size, c.parity, c.stop, c.dtr, c.rts);
        const auto start = Clock::now();
        EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
        EXPECT_LT(MsSince(start), 1000) << "a server that answers at once";
        const std::vector<Bytes> expected = {
            Cat({{1}, Be32(c.baud)}), {2, c.size}, {3, c.parityCode}, {4, c.stopCode}, {5, 1},
            {5, static_cast<uint8_t>(c.dtr ? 8 : 9)}, {5, static_cast<uint8_t>(c.rts ? 11 : 12)}};
        EXPECT_EQ(CommandsAfter(server, before, expected.size()), expected);
        // DTR and RTS are not waited for: their answers come with a read.
        StateBecomes(line.get(), [&](const QelLineSettings& d) {
            return d.dtr == dcb.dtr && d.rts == dcb.rts;
        });
        const QelLineSettings got = CurrentState(line.get());
        EXPECT_EQ(got.rate, c.baud);
        EXPECT_EQ(got.dataBits, c.size);
        EXPECT_EQ(got.parity, c.parity);
        EXPECT_EQ(got.stopBits, c.stop);
        EXPECT_EQ(got.dtr, c.dtr ? 1 : 0);
        EXPECT_EQ(got.rts, c.rts ? 1 : 0);
    }
}

TEST(NetSettingsTest, TheSettingsTellWhatTheServerConfirmed) {
    // The server's line takes no rate above 9600 and no data size but 8.
    DeviceServer::Options options;
    auto echo = DeviceServer::Echo();
    options.answer = [echo](uint8_t command, const Bytes& value, Bytes& answer) {
        if (!echo(command, value, answer)) return false;
        if (command == 1 && answer > Be32(9600)) answer = Be32(9600);
        if (command == 2) answer = {8};
        return true;
    };
    options.opening = DeviceServer::AgreeingOpening();
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    // Before any setting: what the server said the line is set to, once
    // the line has read its answers to the questions of the opening.
    EXPECT_TRUE(StateBecomes(line.get(), [](const QelLineSettings& d) {
        return d.rate == 9600 && d.dataBits == 8 && d.parity == kQelParityNone &&
               d.stopBits == kQelStopOne;
    }));

    QelLineSettings dcb = Settings(115200, 7, kQelParityEven);
    EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 0) << "the server set other values";
    QelLineSettings got = CurrentState(line.get());
    EXPECT_EQ(got.rate, 9600u);
    EXPECT_EQ(got.dataBits, 8);
    EXPECT_EQ(got.parity, kQelParityEven);

    dcb.rate = 4800;
    dcb.dataBits = 8;
    EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
    EXPECT_EQ(CurrentState(line.get()).rate, 4800u);
}

// A server that never answers a setting: the setting fails within its
// bound, the line still carries data, and the next setting waits for its
// own answers only.
TEST(NetSettingsTest, AServerThatNeverAnswersASettingFailsItWithinItsBound) {
    std::atomic<bool> silent{true};
    DeviceServer::Options options;
    auto echo = DeviceServer::Echo();
    options.answer = [&silent, echo](uint8_t command, const Bytes& value, Bytes& answer) {
        const bool query = value == Bytes{0} || value == Bytes(4, 0);
        return (query || !silent) && echo(command, value, answer);
    };
    options.opening = DeviceServer::AgreeingOpening();
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    QelLineSettings dcb = Settings(19200);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 0);
        EXPECT_LT(MsSince(start), std::chrono::duration_cast<milliseconds>(kAnswerBound).count());
    }
    const Bytes data = RandomBytes(1000, 10, 20);
    server.SendData(data);
    EXPECT_EQ(ReadBytes(line.get(), data.size()).bytes, data);

    silent = false;
    const auto start = Clock::now();
    EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(CurrentState(line.get()).rate, 19200u);
}

// A server whose line has no modem lines never answers SET-CONTROL for DTR
// and RTS (a serial device server on a pseudo-terminal): settings succeed
// all the same, and DTR and RTS are told as asked.
TEST(NetSettingsTest, SettingsSucceedWithoutAnswersForTheModemLines) {
    DeviceServer::Options options;
    options.answer = DeviceServer::Echo(false);
    options.opening = DeviceServer::AgreeingOpening();
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    for (bool on : {false, true}) {
        QelLineSettings dcb = Settings(38400, 8, kQelParityNone, kQelStopOne, on, !on);
        const auto start = Clock::now();
        EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
        EXPECT_LT(MsSince(start), 1000);
        TakeAnswers(line.get());
        const QelLineSettings got = CurrentState(line.get());
        EXPECT_EQ(got.dtr, dcb.dtr);
        EXPECT_EQ(got.rts, dcb.rts);
    }
}

// A server that answers the settings but not the questions the client
// asks when it opens (a value of 0): the first setting is still answered
// in full, and succeeds.
TEST(NetSettingsTest, ASettingSucceedsWhenTheServerLeftTheOpeningQuestionsUnanswered) {
    DeviceServer::Options options;
    auto echo = DeviceServer::Echo();
    options.answer = [echo](uint8_t command, const Bytes& value, Bytes& answer) {
        const bool query = value == Bytes{0} || value == Bytes(4, 0);
        return !query && echo(command, value, answer);
    };
    options.opening = DeviceServer::AgreeingOpening();
    DeviceServer server(options);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    QelLineSettings dcb = Settings(115200);
    const auto start = Clock::now();
    EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
    EXPECT_LT(MsSince(start), 1000) << "every answer it waits for came at once";
    EXPECT_EQ(CurrentState(line.get()).rate, 115200u);
}

TEST(NetSettingsTest, ModemLinesAndPurgesAreTheirCommands) {
    struct Case {
        const char* name;
        bool purge;
        QelModemLine which;
        int on;
        Bytes command;
    };
    const Case cases[] = {
        {"DTR raised", false, kQelDtr, 1, {5, 8}},
        {"DTR lowered", false, kQelDtr, 0, {5, 9}},
        {"RTS raised", false, kQelRts, 1, {5, 11}},
        {"RTS lowered", false, kQelRts, 0, {5, 12}},
        {"received data discarded", true, kQelDtr, 0, {12, 1}},
    };
    DeviceServer server;
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = CommandsAfter(server, 0, 0).size();
        if (c.purge) {
            EXPECT_EQ(QelLineDiscardInput(line.get()), 1);
        } else {
            EXPECT_EQ(QelLineSetModem(line.get(), c.which, c.on), 1);
        }
        EXPECT_EQ(CommandsAfter(server, before, 1), std::vector<Bytes>{c.command});
        if (!c.purge) {
            TakeAnswers(line.get());
            const QelLineSettings got = CurrentState(line.get());
            EXPECT_EQ(c.which == kQelDtr ? got.dtr : got.rts, c.on);
        }
    }
}

// Discarding the input drops the data the server sent before it answered
// the purge, and nothing after.
TEST(NetSettingsTest, APurgeOfInputDropsWhatCameBeforeTheServersAnswer) {
    DeviceServer server;
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    server.SendData(RandomBytes(5000, 11, 20));
    ASSERT_TRUE(server.Flushed(kWait));
    EXPECT_EQ(QelLineDiscardInput(line.get()), 1);
    const Bytes after = RandomBytes(3000, 12, 20);
    server.SendData(after);
    EXPECT_EQ(ReadBytes(line.get(), after.size()).bytes, after);
    EXPECT_EQ(ReadBytes(line.get(), 1, milliseconds(200)).bytes, Bytes{});
}

// Raw TCP carries no settings: they succeed on the client and nothing of
// them reaches the server.
TEST(NetRawTest, SettingsModemLinesAndPurgesStayOnTheClient) {
    DeviceServer server(false);
    Line line(server.Url());
    ASSERT_TRUE(line.ok());
    QelLineSettings dcb = Settings(57600, 7, kQelParityOdd, kQelStopTwo, false, true);
    EXPECT_EQ(QelLineConfigure(line.get(), &dcb), 1);
    const QelLineSettings got = CurrentState(line.get());
    EXPECT_EQ(got.rate, 57600u);
    EXPECT_EQ(got.dataBits, 7);
    EXPECT_EQ(got.parity, kQelParityOdd);
    EXPECT_EQ(got.stopBits, kQelStopTwo);
    EXPECT_EQ(got.dtr, 0);
    EXPECT_EQ(QelLineSetModem(line.get(), kQelRts, 1), 1);
    EXPECT_EQ(QelLineDiscardInput(line.get()), 1);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(server.Server().Received(0), Bytes{});
}

}  // namespace
