// Requests and answers through ser2net, as a host talks to a device behind
// a device server: the host sends a request, the device answers it. Bodies
// both ways hold 0xFF in every arrangement a Telnet decoder cares about.
// Now and then the device answers garbage first, which makes the reader ask
// for the request again; the device answers the repeat. Every request must
// reach the pty byte for byte, each asked-for repeat once, and every answer
// the host.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "served_device.h"

namespace {

using std::chrono::milliseconds;

const uint32_t kRequestSeed = 31;
const uint32_t kAnswerSeed = 32;
const int kRequests = 40;

// Requests 0, 5, 10, ... get garbage first.
bool GarbageFirst(uint32_t seq) { return seq % 5 == 0; }

Bytes Request(uint32_t seq) {
    const size_t length = 40 + LineMix(seq) % 900;
    return seq % 2 == 0 ? TelnetLookalikeFrame(length, seq, kRequestSeed)
                        : LineFrame(length, seq, kRequestSeed);
}

Bytes Answer(uint32_t seq) {
    const size_t length = 40 + LineMix(seq + 1000) % 900;
    return seq % 2 == 1 ? TelnetLookalikeFrame(length, seq, kAnswerSeed)
                        : LineFrame(length, seq, kAnswerSeed);
}

// The device: frames what the host writes, answers each request, or sends
// garbage first (bytes that begin no frame) for the requests that get it.
class Responder {
public:
    explicit Responder(PtyPair& pty) : pty_(pty), thread_([this] { Run(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }

    // Each request frame as it arrived, in order.
    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Run() {
        StreamFramer framer;
        std::map<uint32_t, int> seen;
        while (!stop_) {
            pollfd p{pty_.MasterFd(), POLLIN, 0};
            if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
            unsigned char bytes[4096];
            const ssize_t n = read(pty_.MasterFd(), bytes, sizeof bytes);
            if (n <= 0) continue;
            framer.Feed(bytes, static_cast<size_t>(n), [&](const unsigned char* frame, size_t size) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.emplace_back(frame, frame + size);
                }
                const uint32_t seq = LineFrameNumber(frame);
                if (GarbageFirst(seq) && seen[seq]++ == 0) {
                    pty_.Send({0x01, 0x02, 0x03});
                } else {
                    pty_.Send(Answer(seq));
                }
            });
        }
    }

    PtyPair& pty_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

class Ser2netExchangeTest : public ::testing::TestWithParam<Scheme> {};

TEST_P(Ser2netExchangeTest, RequestsReachTheDeviceIntactAndEveryAnswerComesBack) {
    ServedDevice served;
    CQel_Uart port;
    ASSERT_EQ(QelUart_OpenPortPath(&port, served.Url(GetParam()).c_str()), 1)
        << served.Url(GetParam()) << "\nser2net: " << served.server.Log();
    ASSERT_TRUE(served.Ready());

    int garbage = 0;
    {
        Responder device(served.device);
        for (uint32_t seq = 0; seq < kRequests; ++seq) {
            SCOPED_TRACE("request " + std::to_string(seq));
            Bytes request = Request(seq);
            const auto size = static_cast<unsigned long>(request.size());
            ASSERT_EQ(port.WritePortData(request.data(), size), size);
            if (GarbageFirst(seq)) ++garbage;
            ASSERT_EQ(QelUart_WaitForFrame(&port, 3000), QEL_WAIT_FRAME);
            unsigned char buffer[1024];
            const unsigned short n = port.ReadPortData(buffer, sizeof buffer);
            EXPECT_EQ(Bytes(buffer, buffer + n), Answer(seq));
        }
        // Nothing more comes: no repeat that was not asked for.
        EXPECT_EQ(QelUart_WaitForFrame(&port, 200), QEL_WAIT_TIMEOUT);
        std::vector<Bytes> expected;
        for (uint32_t seq = 0; seq < kRequests; ++seq) {
            expected.push_back(Request(seq));
            if (GarbageFirst(seq)) expected.push_back(Request(seq));
        }
        const std::vector<Bytes> received = device.Received();
        ASSERT_EQ(received.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(received[i], expected[i]) << "request frame " << i << " on the pty";
        }
    }
    QelCounters counters{};
    ASSERT_EQ(QelUart_GetCounters(&port, &counters), 1);
    EXPECT_EQ(counters.dwResendsAsked, static_cast<DWORD>(garbage));
    EXPECT_EQ(counters.dwResendsServed, static_cast<DWORD>(garbage));
    EXPECT_EQ(counters.dwBytesDropped, static_cast<DWORD>(3 * garbage));
    EXPECT_EQ(counters.dwFramesDelivered, static_cast<DWORD>(kRequests));
    EXPECT_EQ(port.ClosePort(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, Ser2netExchangeTest,
                         ::testing::Values(Scheme::Rfc2217, Scheme::Tcp),
                         [](const ::testing::TestParamInfo<Scheme>& param) {
                             return std::string(SchemeName(param.param));
                         });

}  // namespace
