// Several port objects in one process, each on its own line (a real
// pseudo-terminal, or under Wine a COM port joined to one): every object gets
// exactly its own device's frames, in order; each object's resend requests
// repeat its own last frame; stopping one object does not wait for another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart.h>

#include "pty_device.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kFirstPort = 2;

// One line: the device on it, the object that receives from it, and the
// seed that makes the device's frames its own (a frame of another line fails
// LineFrameSeq with this seed).
struct Line {
    explicit Line(int n) : port(kFirstPort + n), seed(1000u + static_cast<uint32_t>(n)), device(port) {}
    int port;
    uint32_t seed;
    PtyDevice device;
    CQel_Uart object;
};

class ObjectsLine : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        for (int n = 0; n < GetParam(); ++n) {
            lines_.push_back(std::make_unique<Line>(n));
            ASSERT_EQ(lines_.back()->object.OpenPort(static_cast<unsigned char>(lines_.back()->port)), 1);
            ASSERT_EQ(lines_.back()->object.IsOpen(), 1);
        }
    }
    void TearDown() override {
        for (auto& line : lines_) line->object.ClosePort();
    }

    std::vector<std::unique_ptr<Line>> lines_;
};

// Every device streams frames back to back, with random bodies and lengths,
// while one host thread per object reads.
TEST_P(ObjectsLine, EachObjectGetsExactlyItsOwnFramesInOrder) {
    const uint32_t kFrames = 400;
    std::vector<std::vector<long long>> got(lines_.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lines_.size(); ++i) {
        threads.emplace_back([&, i] {
            Line& line = *lines_[i];
            unsigned char buffer[1024];
            const auto deadline = std::chrono::steady_clock::now() + seconds(60);
            while (got[i].size() < kFrames && std::chrono::steady_clock::now() < deadline) {
                if (unsigned short n = line.object.ReadPortData(buffer, sizeof buffer)) {
                    got[i].push_back(LineFrameSeq(buffer, n, line.seed));
                } else {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            }
        });
        threads.emplace_back([&, i] {
            Line& line = *lines_[i];
            Bytes burst;
            for (uint32_t seq = 0; seq < kFrames; ++seq) {
                const Bytes frame = LineFrame(LineFrameLength(line.seed * 7919u + seq), seq, line.seed);
                burst.insert(burst.end(), frame.begin(), frame.end());
                if (burst.size() > 8192 || seq + 1 == kFrames) {
                    line.device.Send(burst);
                    burst.clear();
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<long long> expected;
    for (uint32_t seq = 0; seq < kFrames; ++seq) expected.push_back(seq);
    for (size_t i = 0; i < lines_.size(); ++i) {
        EXPECT_EQ(got[i], expected) << "object on COM" << lines_[i]->port;
    }
}

// Each object sends a frame of its own; then each device sends bytes that
// cannot begin a frame, one read at a time, five times. The device sees its
// own object's frame three times and then nothing.
TEST_P(ObjectsLine, EachObjectsResendsRepeatItsOwnLastFrameAtMostThreeTimes) {
    std::vector<Bytes> sent;
    for (auto& line : lines_) {
        sent.push_back(LineFrame(20 + static_cast<size_t>(line->port), 1, line->seed));
        Bytes frame = sent.back();
        ASSERT_EQ(line->object.WritePortData(frame.data(), static_cast<unsigned long>(frame.size())),
                  frame.size());
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
        Line& line = *lines_[i];
        ASSERT_EQ(line.device.ReceiveExactly(sent[i].size(), seconds(5)), sent[i]);
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
        Line& line = *lines_[i];
        SCOPED_TRACE("COM" + std::to_string(line.port));
        for (int request = 1; request <= 5; ++request) {
            line.device.Send({0x01});
            const Bytes repeat = line.device.Receive(sent[i].size(), milliseconds(request <= 3 ? 5000 : 300));
            if (request <= 3) {
                EXPECT_EQ(repeat, sent[i]) << "request " << request;
            } else {
                EXPECT_EQ(repeat, Bytes{}) << "request " << request;
            }
        }
    }
}

// While every other object streams sends into its line, ClosePort and Close
// on the first return, and the others' sends go on.
TEST_P(ObjectsLine, StoppingOneObjectWhileOthersSendReturns) {
    std::atomic<bool> stop{false}, stopDrains{false};
    std::vector<std::atomic<long>> sends(lines_.size());
    std::vector<std::thread> senders;
    for (size_t i = 1; i < lines_.size(); ++i) {
        senders.emplace_back([&, i] {
            Bytes frame = LineFrame(1024, 0, lines_[i]->seed);
            while (!stop) {
                lines_[i]->object.WritePortData(frame.data(), static_cast<unsigned long>(frame.size()));
                ++sends[i];
            }
        });
    }
    // The devices read what their objects send, so the lines keep draining.
    std::vector<std::thread> drains;
    for (size_t i = 1; i < lines_.size(); ++i) {
        drains.emplace_back([&, i] {
            while (!stopDrains) lines_[i]->device.Receive(1 << 16, milliseconds(20), milliseconds(5));
        });
    }
    ASSERT_TRUE(WaitFor([&] { return sends[1] >= 5; }, seconds(10)));
    Line& first = *lines_[0];
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(first.object.ClosePort(), 1);
    EXPECT_EQ(first.object.IsOpen(), 0);
    ASSERT_EQ(first.object.Open(const_cast<char*>(("\\\\.\\COM" + std::to_string(first.port)).c_str())), 1);
    EXPECT_EQ(first.object.Close(), 1);
    const auto took = std::chrono::steady_clock::now() - before;
    const long sendsAfter = sends[1];
    EXPECT_TRUE(WaitFor([&] { return sends[1] >= sendsAfter + 5; }, seconds(10)));
    // The senders end first, while the devices still read: a write into a
    // line that nobody drains may wait for it.
    stop = true;
    for (std::thread& thread : senders) thread.join();
    stopDrains = true;
    for (std::thread& thread : drains) thread.join();
    EXPECT_LT(took, seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectsLine, ::testing::Values(2, 8),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::to_string(param.param) + "Lines";
                         });

}  // namespace
