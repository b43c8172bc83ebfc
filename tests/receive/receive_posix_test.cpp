// Receive-path cases that only Linux can stage: the tty's settings as
// OpenPort leaves them, a device that never drains the line, the device end
// of the line going away while the port is started, and what the reader
// thread does on a quiet line, counted by the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "pty_device.h"
#include "receiver_probe.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kPort = 6;

// The threads of this process.
std::vector<long> ThreadIds() {
    std::vector<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (long id = strtol(entry->d_name, nullptr, 10); id > 0) ids.push_back(id);
        }
        closedir(dir);
    }
    return ids;
}

// How often thread `tid` of this process has blocked so far: each of these
// is one wake-up later.
long VoluntarySwitches(long tid) {
    long count = -1;
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    if (FILE* f = fopen(path.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) sscanf(line, "voluntary_ctxt_switches: %ld", &count);
        fclose(f);
    }
    return count;
}

// A started port on a quiet line: a reader that waits for input (the Linux
// default) does not wake at all; one that polls wakes about 100 times a
// second, which shows that the count sees the reader.
TEST(ReceivePosixTest, AReaderWaitingForInputDoesNotWakeOnAQuietLine) {
    PtyDevice device(kPort);
    {
        ReceiverProbe fresh;
        EXPECT_EQ(QelUart_WakeOnInput(&fresh), 1);
    }
    for (int wake : {1, 0}) {
        SCOPED_TRACE(wake ? "waiting for input" : "polling");
        ReceiverProbe port;
        ASSERT_EQ(QelUart_SetWakeOnInput(&port, wake), 1);
        const std::vector<long> before = ThreadIds();
        ASSERT_EQ(port.OpenPort(kPort), 1);
        ASSERT_EQ(port.IsOpen(), 1);
        // A frame first: the reader's wait after bytes is the shorter one.
        device.Send(LineFrame(20, 1));
        ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
        std::vector<long> started;
        for (long id : ThreadIds()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
        }
        ASSERT_EQ(started.size(), 1u);
        std::this_thread::sleep_for(milliseconds(100));
        const long from = VoluntarySwitches(started[0]);
        ASSERT_GE(from, 0);
        std::this_thread::sleep_for(seconds(1));
        const long wakeUps = VoluntarySwitches(started[0]) - from;
        if (wake) {
            EXPECT_LE(wakeUps, 2);
        } else {
            EXPECT_GE(wakeUps, 30);
        }
        EXPECT_EQ(port.ClosePort(), 1);
    }
}

// ClosePort cancels the wait of a reader on a quiet line at once: well
// before the 20 ms after which a stop cancels a reader that does not come
// back by itself.
TEST(ReceivePosixTest, ClosePortEndsTheWaitOfAReaderOnAQuietLineAtOnce) {
    PtyDevice device(kPort);
    ReceiverProbe port;
    ASSERT_EQ(QelUart_WakeOnInput(&port), 1);
    std::vector<double> took;
    for (int cycle = 0; cycle < 7; ++cycle) {
        ASSERT_EQ(port.OpenPort(kPort), 1);
        std::this_thread::sleep_for(milliseconds(20 + 3 * cycle));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.ClosePort(), 1);
        took.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - start)
                           .count());
        EXPECT_EQ(port.ReaderDone(), 1);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 15.0);
}

TEST(ReceivePosixTest, OpenPortSetsTheTtyTo115200With8N2) {
    PtyDevice device(kPort);
    // Opened before the library takes the line exclusively.
    int spy = open(device.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(spy, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(spy, &tio), 0);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    ASSERT_EQ(tcsetattr(spy, TCSANOW, &tio), 0);

    CQel_Uart port;
    ASSERT_EQ(port.OpenPort(kPort), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    ASSERT_EQ(tcgetattr(spy, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(port.ClosePort(), 1);
    close(spy);
}

// The reader's resend requests write into a line whose far end reads
// nothing; each such write gives up after its stall bound, and the reader
// goes on receiving and stops when asked.
TEST(ReceivePosixTest, AResendIntoALineThatDoesNotDrainLeavesTheReaderRunning) {
    PtyDevice device(kPort);
    ReceiverProbe port;
    ASSERT_EQ(port.OpenPort(kPort), 1);
    Bytes frame = LineFrame(1024, 1);
    // The device reads nothing: fresh sends fill the line until one stalls.
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (port.WritePortData(frame.data(), frame.size()) == frame.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the line never filled";
    }

    // Each byte that cannot begin a frame makes the reader ask for the kept
    // frame again, into the full line.
    for (int i = 0; i < 3; ++i) {
        device.Send({0x01});
        ASSERT_TRUE(WaitFor([&] { return port.resends > i; }));
    }
    const Bytes answer = LineFrame(30, 2);
    device.Send(answer);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 1; }));
    EXPECT_EQ(port.TakeAll(), std::vector<Bytes>{answer});

    device.Send({0x01});
    ASSERT_TRUE(WaitFor([&] { return port.resends == 4; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_EQ(port.ReaderDone(), 1);
}

TEST(ReceivePosixTest, ADeviceThatVanishesWhileStartedCrashesNothing) {
    PtyDevice device(kPort);
    ReceiverProbe port;
    ASSERT_EQ(port.OpenPort(kPort), 1);
    ASSERT_EQ(port.IsOpen(), 1);
    Bytes frames;
    for (unsigned n = 0; n < 101; ++n) frames = Cat({frames, LineFrame(20, n)});
    device.Send(frames);
    ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() == 101; }));

    device.Vanish();
    // The reader goes on polling a line whose far end is gone.
    std::this_thread::sleep_for(milliseconds(60));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ClosePort(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_EQ(port.ReaderDone(), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    std::vector<Bytes> left = port.TakeAll();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], LineFrame(20, 100));
    EXPECT_EQ(port.FreeCount(), QEL_POOL_NODES);

    // The device's line no longer exists: a restart finds no line.
    EXPECT_EQ(port.OpenPort(kPort), 1);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.ClosePort(), 0);
}

}  // namespace
