// Adversarial runs on real pseudo-terminals: a device that sends random
// bytes, bursts of start bytes, frames that declare any length from 0 to
// 65535 and frames cut short, and that hangs up in the middle of a frame and
// comes back; a host that reads and sends with any length from 0 to 65535;
// and many objects opened and closed from several threads at once. Nothing
// may crash, hang, leak memory or descriptors, or hand out a frame longer
// than 1024 bytes, and after each fault the frames that the device sends once
// the line has been quiet for a poll all arrive intact.
//
// Each run lasts QEL_ADVERSARIAL_SECONDS (a few seconds by default, scaled by
// QEL_STRESS_SCALE); the adversarial-long test preset runs them for minutes.
#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_UNDER_ASAN 1
#endif
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "port_probe.h"
#include "pty_device.h"
#include "stress_support.h"

namespace {

using namespace std::chrono;

// How long one run lasts.
seconds RunTime(long base) {
    if (const char* text = getenv("QEL_ADVERSARIAL_SECONDS"); text != nullptr && *text != '\0') {
        return seconds(std::max(1L, atol(text)));
    }
    return seconds(Scaled(base, 2));
}

// Comfortably more than the reader needs to take everything sent so far: it
// reads up to 1024 bytes every 10 ms, and a resend into the line takes at
// most its write bound.
const milliseconds kQuiet(150);
// Generous bounds for operations that must not hang; the library's own
// bounds are about a second for a stop and well under that for the rest.
const seconds kStopSlack(3);
const seconds kDelivery(5);

enum class Fault { RandomBytes, StartBytes, AnyDeclaredLength, CutFrame, Trickle, HangUp, Count };

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::RandomBytes: return "random bytes";
        case Fault::StartBytes: return "a burst of start bytes";
        case Fault::AnyDeclaredLength: return "a frame declaring any length";
        case Fault::CutFrame: return "a frame cut short";
        case Fault::Trickle: return "a frame a byte or two at a time";
        case Fault::HangUp: return "a hangup in the middle of a frame";
        case Fault::Count: break;
    }
    return "?";
}

class Adversary {
public:
    Adversary(std::mt19937& rng, int port) : rng_(rng), port_(port) {
        device_ = std::make_unique<PtyDevice>(port);
    }

    PtyDevice& Device() { return *device_; }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    Bytes RandomBytes(size_t count) {
        Bytes bytes(count);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(Pick(0, 255));
        return bytes;
    }

    // Makes the fault on the line. Returns false when the device hung up;
    // Back() brings it back.
    bool Make(Fault fault) {
        switch (fault) {
            case Fault::RandomBytes:
                device_->Send(RandomBytes(static_cast<size_t>(Pick(1, 4096))));
                return true;
            case Fault::StartBytes: {
                Bytes burst(static_cast<size_t>(Pick(1, 3000)), 0x7E);
                // Now and then a start byte with a plausible header behind it.
                if (Pick(0, 1) == 1) {
                    Bytes tail = RandomBytes(static_cast<size_t>(Pick(1, 40)));
                    burst.insert(burst.end(), tail.begin(), tail.end());
                }
                device_->Send(burst);
                return true;
            }
            case Fault::AnyDeclaredLength: {
                const size_t declared = static_cast<size_t>(Pick(0, 65535));
                Bytes frame = LineFrame(std::max<size_t>(declared, 12), static_cast<uint32_t>(rng_()));
                frame[8] = static_cast<unsigned char>(declared >> 8);
                frame[9] = static_cast<unsigned char>(declared & 0xFF);
                frame.resize(std::min<size_t>(frame.size(), static_cast<size_t>(Pick(1, 5000))));
                device_->Send(frame);
                return true;
            }
            case Fault::CutFrame: {
                Bytes frame = LineFrame(static_cast<size_t>(Pick(12, 1024)), static_cast<uint32_t>(rng_()));
                frame.resize(static_cast<size_t>(Pick(1, static_cast<int>(frame.size()) - 1)));
                device_->Send(frame);
                return true;
            }
            case Fault::Trickle: {
                const Bytes frame = LineFrame(static_cast<size_t>(Pick(12, 200)), static_cast<uint32_t>(rng_()));
                for (size_t at = 0; at < frame.size();) {
                    const size_t n = std::min(frame.size() - at, static_cast<size_t>(Pick(1, 2)));
                    device_->Send(Bytes(frame.begin() + static_cast<long>(at),
                                        frame.begin() + static_cast<long>(at + n)));
                    at += n;
                    std::this_thread::sleep_for(microseconds(Pick(0, 3000)));
                }
                return true;
            }
            case Fault::HangUp: {
                Bytes frame = LineFrame(static_cast<size_t>(Pick(40, 1024)), static_cast<uint32_t>(rng_()));
                frame.resize(frame.size() / 2);
                device_->Send(frame);
                std::this_thread::sleep_for(milliseconds(Pick(0, 30)));
                device_->Vanish();
                return false;
            }
            case Fault::Count:
                break;
        }
        return true;
    }

    // A new pseudo-terminal under the same COM number.
    void Back() {
        device_.reset();
        device_ = std::make_unique<PtyDevice>(port_);
    }

    // Drops what the host has written (its sends and the reader's resends).
    void Drain() { device_->Receive(1 << 22, milliseconds(0), milliseconds(0)); }

private:
    std::mt19937& rng_;
    int port_;
    std::unique_ptr<PtyDevice> device_;
};

// Reads every queued frame with a length of the host's choosing, 0 to 65535:
// frames that do not fit are dropped. Returns false if one was longer than
// 1024 bytes or shorter than 12, or was reported longer than the room given.
bool ReadEverything(CQel_Uart& port, std::mt19937& rng) {
    static unsigned char buffer[65536];
    std::uniform_int_distribution<unsigned long> length(0, 65535);
    for (;;) {
        const unsigned long room = length(rng);
        const unsigned short n = port.ReadPortData(buffer, room);
        if (n == 0) {
            if (port.ReadPortData(buffer, 0) == 0) return true;
            continue;
        }
        if (n < 12 || n > 1024 || (room != 0 && n > room)) return false;
    }
}

// A host send of any length from 0 to 65535: more than 1024 bytes is
// refused, and no send reports more than it was given.
bool SendAnyLength(CQel_Uart& port, std::mt19937& rng) {
    static unsigned char bytes[65536];
    const unsigned long length = std::uniform_int_distribution<unsigned long>(0, 65535)(rng);
    const auto start = steady_clock::now();
    const unsigned short written = port.WritePortData(bytes, length);
    if (steady_clock::now() - start > kStopSlack) return false;
    return length > 1024 ? written == 0 : written <= length;
}

// Sends `count` frames one at a time, each after the line has been quiet,
// and checks that each arrives intact (read with room for any frame).
::testing::AssertionResult QuietFramesArrive(Adversary& adversary, CQel_Uart& port,
                                             std::mt19937& rng, int count) {
    unsigned char buffer[1024];
    for (int i = 0; i < count; ++i) {
        const Bytes frame = LineFrame(static_cast<size_t>(adversary.Pick(12, 1024)), static_cast<uint32_t>(rng()));
        adversary.Device().Send(frame);
        unsigned short n = 0;
        if (!WaitFor([&] { return (n = port.ReadPortData(buffer, 0)) != 0; }, kDelivery)) {
            return ::testing::AssertionFailure() << "frame " << i << " of " << frame.size()
                                                 << " bytes never arrived";
        }
        if (Bytes(buffer, buffer + n) != frame) {
            return ::testing::AssertionFailure()
                   << "frame " << i << " of " << frame.size() << " bytes arrived as " << n
                   << " other bytes";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(StressAdversarial, AfterEveryFaultQuietFramesArriveAndNothingLeaks) {
    UnmapAllPorts();
    const int kPort = 11;
    std::mt19937 rng(20261223);
    const auto runTime = RunTime(6);
    int descriptors = -1;
    long long resident = -1;
    long long grown = 0;
    long rounds = 0;
    int faults[static_cast<int>(Fault::Count)] = {};
    {
        Adversary adversary(rng, kPort);
        PortProbe port;
        ASSERT_EQ(port.OpenPort(kPort), 1);
        ASSERT_EQ(port.IsOpen(), 1);
        const auto start = steady_clock::now();
        for (; steady_clock::now() - start < runTime || rounds < 12; ++rounds) {
            const auto fault = static_cast<Fault>(rounds % static_cast<int>(Fault::Count));
            SCOPED_TRACE(std::string("round ") + std::to_string(rounds) + ": " + FaultName(fault));
            ++faults[static_cast<int>(fault)];
            const bool stillThere = adversary.Make(fault);
            ASSERT_TRUE(SendAnyLength(port, rng)) << "a send hung or reported too much";
            std::this_thread::sleep_for(kQuiet);
            if (!stillThere) {
                // The device came back on a new line: the host starts again.
                const auto before = steady_clock::now();
                EXPECT_EQ(port.ClosePort(), 1);
                EXPECT_LT(steady_clock::now() - before, kStopSlack);
                adversary.Back();
                ASSERT_EQ(port.OpenPort(kPort), 1);
                ASSERT_EQ(port.IsOpen(), 1);
            }
            ASSERT_TRUE(ReadEverything(port, rng)) << "a frame outside 12 to 1024 bytes";
            adversary.Drain();
            ASSERT_TRUE(QuietFramesArrive(adversary, port, rng, 3));
            adversary.Drain();
            // The first rounds settle what the process keeps for good (the
            // test's own buffers, the allocator's pools).
            if (rounds == 6) {
                descriptors = OpenDescriptors();
                resident = ResidentBytes();
            }
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        grown = ResidentBytes() - resident;
#if !defined(__SANITIZE_ADDRESS__) && !defined(QEL_UNDER_ASAN)
        // (AddressSanitizer keeps freed memory resident in its quarantine;
        // there its leak checker stands in for this bound.)
        EXPECT_LT(grown, 4LL << 20) << "resident memory grew by " << grown << " bytes";
#endif
        const auto before = steady_clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        EXPECT_LT(steady_clock::now() - before, kStopSlack);
        EXPECT_EQ(port.FreeCount() + port.ReadyCount(), QEL_POOL_NODES);
    }
    std::printf("%ld rounds:", rounds);
    for (int f = 0; f < static_cast<int>(Fault::Count); ++f) {
        std::printf(" %d %s;", faults[f], FaultName(static_cast<Fault>(f)));
    }
    std::printf(" resident memory %+lld bytes since round 6\n", grown);
}

// 64 objects on 64 lines, opened, started, stopped and destroyed over and
// over by four threads at once. The lines stay quiet: the partial frame and
// the frame kept for resends exist once per process, so one object at a time
// receives and transmits.
TEST(StressAdversarial, SixtyFourObjectsOpenedAndClosedFromSeveralThreads) {
    const int kObjects = 64;
    const int kThreads = 4;
    const int kFirstPort = 150;
    std::vector<std::unique_ptr<PtyDevice>> devices;
    for (int i = 0; i < kObjects; ++i) {
        devices.push_back(std::make_unique<PtyDevice>(kFirstPort + i));
    }
    const int descriptors = OpenDescriptors();
    const int threads = LiveThreads();
    const auto runTime = RunTime(4);
    std::atomic<long> cycles{0};
    std::atomic<long> slowStops{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> workers;
    const auto start = steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1u);
            const int per = kObjects / kThreads;
            long mine = 0;
            while (steady_clock::now() - start < runTime || mine < 3) {
                std::vector<std::unique_ptr<CQel_Uart>> objects;
                for (int i = 0; i < per; ++i) {
                    objects.push_back(std::make_unique<CQel_Uart>());
                    const int port = kFirstPort + t * per + i;
                    objects.back()->OpenPort(static_cast<unsigned char>(port));
                    if (objects.back()->IsOpen() != 1) ++failures;
                }
                // Stopped with ClosePort or by the destructor, in any order.
                std::shuffle(objects.begin(), objects.end(), rng);
                for (auto& object : objects) {
                    const auto before = steady_clock::now();
                    if (rng() % 2 == 0 && object->ClosePort() != 1) ++failures;
                    object.reset();
                    if (steady_clock::now() - before > kStopSlack) ++slowStops;
                }
                ++mine;
                ++cycles;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::printf("%ld cycles of %d objects each on %d threads\n", cycles.load(),
                kObjects / kThreads, kThreads);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(slowStops, 0);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_TRUE(WaitFor([&] { return LiveThreads() == threads; }));
}

}  // namespace
