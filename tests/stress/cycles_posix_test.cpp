// Thousands of OpenPort/ClosePort cycles on a pseudo-terminal with traffic in
// every cycle: after each ClosePort the pool still accounts for every node, and
// at the end no descriptor or thread is left behind.
#include <gtest/gtest.h>

#include <chrono>

#include "pool_check.h"
#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

using std::chrono::steady_clock;

// Runs `cycles` cycles on COM port `portNumber` and returns the frames read.
long RunCycles(int portNumber, long cycles) {
    PtyDevice device(portNumber);
    PortProbe port;
    unsigned char buffer[1024];
    uint32_t seq = 0;
    long long lastSeen = -1;
    long frames = 0;
    // Reads frames until the one numbered `target` has come; every frame on
    // the way must be intact and newer than the one before.
    auto readUntil = [&](uint32_t target) {
        return WaitFor([&] {
            while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
                const long long got = LineFrameSeq(buffer, n);
                EXPECT_GT(got, lastSeen) << "frame corrupt, repeated or out of order";
                if (got <= lastSeen) return true;
                lastSeen = got;
                ++frames;
                if (got == target) return true;
            }
            return false;
        });
    };

    for (long cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(port.OpenPort(static_cast<unsigned char>(portNumber)), 1);
        if (port.IsOpen() != 1) {
            ADD_FAILURE() << "the line did not open";
            return frames;
        }
        // The cycle's frame, and in one write with it up to three more that
        // stay queued, or still on the line, when the port stops; the next
        // cycle reads them before its own frame.
        const uint32_t target = seq;
        Bytes burst = LineFrame(LineFrameLength(cycle * 37), seq++);
        for (long k = 0; k < cycle % 4; ++k) {
            const Bytes extra = LineFrame(LineFrameLength(cycle * 11 + k), seq++);
            burst.insert(burst.end(), extra.begin(), extra.end());
        }
        device.Send(burst);
        if (!readUntil(target)) {
            ADD_FAILURE() << "frame " << target << " never arrived";
            return frames;
        }

        const auto before = steady_clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(3));
        const std::string problem = PoolProblem(*port.Pool());
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            return frames;
        }
        EXPECT_EQ(port.IsOpen(), 0);
    }
    return frames;
}

void CyclesLeaveNothingBehind(int portNumber) {
    UnmapAllPorts();
    const int descriptors = OpenDescriptors();
    const int threads = LiveThreads();
    const long cycles = Scaled(1000, 20);
    const long frames = RunCycles(portNumber, cycles);
    ::testing::Test::RecordProperty("cycles", std::to_string(cycles));
    ::testing::Test::RecordProperty("frames", std::to_string(frames));
    std::printf("%ld cycles, %ld frames read\n", cycles, frames);
    EXPECT_GE(frames, cycles);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }))
        << OpenDescriptors() << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(WaitFor([&] { return LiveThreads() == threads; }))
        << LiveThreads() << " threads, " << threads << " before";
}

// Two halves, so that CTest may run them side by side, each a process of its
// own on a line of its own.
TEST(StressCycles, OpenCloseWithTrafficFirstHalf) { CyclesLeaveNothingBehind(5); }
TEST(StressCycles, OpenCloseWithTrafficSecondHalf) { CyclesLeaveNothingBehind(6); }

}  // namespace
