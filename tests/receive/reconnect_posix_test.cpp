// Reconnect on pseudo-terminals: the device is a pty reached through a link
// at a fixed path, as /dev/serial/by-id reaches a USB adapter. Unplugging
// closes the pty's master and removes the link; plugging in again makes a
// new pty and puts the link back (renamed into place, as udev does). With
// reconnect on, the object opens the path again by itself, with the settings
// the host asked last, and its reader goes on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qel_uart/qel_uart_ext.h>

#include "pty_pair.h"
#include "receiver_probe.h"
#include "wait_for.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const auto kWait = seconds(10);

// Descriptors the process holds.
int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// A device behind a link at a fixed path, which can be unplugged and
// plugged in again.
class Replugged {
public:
    Replugged() {
        char dir[] = "/tmp/qel-replug-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        link_ = dir_ + "/device";
        PlugIn();
    }
    ~Replugged() {
        Unplug();
        rmdir(dir_.c_str());
    }

    const std::string& Path() const { return link_; }
    PtyPair& Device() { return *pty_; }

    void Unplug() {
        if (!pty_) return;
        unlink(link_.c_str());
        pty_->Close();
        pty_.reset();
    }
    void PlugIn() {
        pty_ = std::make_unique<PtyPair>();
        const std::string made = dir_ + "/.device.new";
        unlink(made.c_str());
        if (symlink(pty_->SlavePath().c_str(), made.c_str()) != 0 ||
            rename(made.c_str(), link_.c_str()) != 0) {
            throw std::runtime_error("link the device");
        }
    }

private:
    std::string dir_;
    std::string link_;
    std::unique_ptr<PtyPair> pty_;
};

std::vector<Bytes> Frames(uint32_t first, uint32_t count) {
    std::vector<Bytes> frames;
    for (uint32_t seq = first; seq < first + count; ++seq) {
        frames.push_back(LineFrame(12 + LineMix(seq) % 200, seq, 5));
    }
    return frames;
}

Bytes Stream(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const Bytes& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

class ReconnectTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(QelUart_SetWakeOnInput(&port, GetParam() ? 1 : 0), 1);
        ASSERT_EQ(QelUart_SetReconnect(&port, 1), 1);
        ASSERT_EQ(QelUart_OpenPortPath(&port, device.Path().c_str()), 1);
    }

    QelReaderCounters Counters() {
        QelReaderCounters counters{};
        EXPECT_EQ(QelUart_GetReaderCounters(&port, &counters), 1);
        return counters;
    }

    // Sends `frames`, then waits until `total` frames are queued.
    void SendAndWait(const std::vector<Bytes>& frames, int total) {
        device.Device().Send(Stream(frames));
        ASSERT_TRUE(WaitFor([&] { return port.ReadyCount() >= total; }, kWait))
            << port.ReadyCount() << " of " << total;
    }

    Replugged device;
    ReceiverProbe port;
};

TEST_P(ReconnectTest, FramesBeforeAndAfterAnUnplugArriveInOrderWithTheSettingsKept) {
    // 9600 bit/s, one stop bit (0, ONESTOPBIT).
    ASSERT_EQ(port.SetState(9600, 8, 0, 0), 1);
    const std::vector<Bytes> before = Frames(0, 20);
    SendAndWait(before, 20);
    // A frame held in part when the device goes: dropped and counted.
    device.Device().Send(Head(LineFrame(100, 999, 5), 40));
    std::this_thread::sleep_for(milliseconds(50));
    device.Unplug();
    ASSERT_TRUE(WaitFor([&] { return QelUart_LineHungUp(&port) == 1; }, kWait));
    EXPECT_TRUE(WaitFor([&] { return port.IsOpen() == 0; }, kWait));  // the dead handle is closed
    std::this_thread::sleep_for(milliseconds(100));

    device.PlugIn();
    ASSERT_TRUE(WaitFor([&] { return Counters().dwReconnects == 1; }, kWait));
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(QelUart_LineHungUp(&port), 0);
    termios tio;
    ASSERT_EQ(tcgetattr(device.Device().MasterFd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

    const std::vector<Bytes> after = Frames(20, 20);
    SendAndWait(after, 40);
    std::vector<Bytes> all = before;
    all.insert(all.end(), after.begin(), after.end());
    EXPECT_EQ(port.TakeAll(), all);
    const QelReaderCounters counters = Counters();
    EXPECT_EQ(counters.dwHangUps, 1u);
    EXPECT_EQ(counters.dwReconnects, 1u);
    EXPECT_EQ(counters.dwFramesGivenUp, 1u);
    EXPECT_EQ(port.ClosePort(), 1);
}

// A host waiting when the line hangs up learns of it once; its next wait
// waits for the frames that come once the device is back.
TEST_P(ReconnectTest, AWaiterLearnsOfTheHangUpOnceThenWaitsForFrames) {
    std::atomic<int> first{99};
    std::thread waiter([&] { first = QelUart_WaitForFrame(&port, 10000); });
    std::this_thread::sleep_for(milliseconds(100));
    device.Unplug();
    waiter.join();
    EXPECT_EQ(first.load(), QEL_WAIT_HUNG_UP);

    std::atomic<int> second{99};
    std::thread again([&] { second = QelUart_WaitForFrame(&port, 10000); });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(second.load(), 99) << "a wait that began in the gap returned at once";
    device.PlugIn();
    ASSERT_TRUE(WaitFor([&] { return Counters().dwReconnects == 1; }, kWait));
    const std::vector<Bytes> frames = Frames(0, 3);
    device.Device().Send(Stream(frames));
    again.join();
    EXPECT_EQ(second.load(), QEL_WAIT_FRAME);
    EXPECT_EQ(port.ClosePort(), 1);
}

// ClosePort while the device is away returns at once and leaves nothing.
TEST_P(ReconnectTest, ClosePortDuringTheGapReturnsAtOnce) {
    device.Unplug();
    ASSERT_TRUE(WaitFor([&] { return QelUart_LineHungUp(&port) == 1; }, kWait));
    std::this_thread::sleep_for(milliseconds(300));  // the reader waits for the device
    const auto start = std::chrono::steady_clock::now();
    port.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    EXPECT_EQ(port.Started(), 0);
    EXPECT_EQ(QelUart_WaitForFrame(&port, 0), QEL_WAIT_STOPPED);
    // The device comes back after the stop: nothing opens it.
    device.PlugIn();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(port.IsOpen(), 0);
}

// Many unplugs and plugs: every frame of every round arrives, and nothing
// is left behind.
TEST_P(ReconnectTest, RepeatedUnplugsLeaveNothingBehind) {
    const int fdsBefore = OpenDescriptors();
    const int rounds = 100;
    int total = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<Bytes> frames = Frames(static_cast<uint32_t>(round) * 4, 4);
        SendAndWait(frames, total + 4);
        total += 4;
        device.Unplug();
        ASSERT_TRUE(WaitFor([&] { return QelUart_LineHungUp(&port) == 1; }, kWait));
        device.PlugIn();
        ASSERT_TRUE(WaitFor([&] { return Counters().dwReconnects == static_cast<DWORD>(round + 1); },
                            kWait));
    }
    std::vector<Bytes> all = Frames(0, rounds * 4);
    EXPECT_EQ(port.TakeAll(), all);
    EXPECT_EQ(Counters().dwHangUps, static_cast<DWORD>(rounds));
    // As at the start: the object's line and the device's pty, no more.
    EXPECT_EQ(OpenDescriptors(), fdsBefore);
    EXPECT_EQ(port.ClosePort(), 1);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReconnectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "WaitingForInput" : "Polling";
                         });

// The settings a reconnect gives the pty: the host's last, whether the line
// was idle when they were set and whether the reader waited in a read then
// (the device goes at once after them, before the reader's next pass). A
// Linux pty keeps 8 data bits and no parity whatever it is asked, so the
// rate and the stop bits are what shows.
TEST(ReconnectSettingsTest, TheLineComesBackAtTheSettingsTheHostAskedLast) {
    struct Settings {
        unsigned long baud;
        unsigned char size, parity, stop;  // SetState's codes
        speed_t speed;
    };
    struct Case {
        const char* name;
        Settings start;     // QelUart_OpenPortPathAt's
        bool setState;      // then SetState on the idle line
        Settings after;     // what the pty is back at
    };
    const Settings at57600 = {57600, 8, 0, 0, B57600};
    const Settings at38400 = {38400, 7, 2, 0, B38400};
    const Settings at9600 = {9600, 6, 1, 2, B9600};
    const Case cases[] = {
        {"the start's settings", at57600, false, at57600},
        {"SetState(38400, 7E1) on an idle line", at57600, true, at38400},
        {"SetState(9600, 6O2) on an idle line", at57600, true, at9600},
    };
    for (const bool waiting : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (waiting ? ", waiting reader" : ", polling reader"));
            Replugged device;
            ReceiverProbe port;
            ASSERT_EQ(QelUart_SetWakeOnInput(&port, waiting ? 1 : 0), 1);
            ASSERT_EQ(QelUart_SetReconnect(&port, 1), 1);
            const Settings& s = c.start;
            ASSERT_EQ(QelUart_OpenPortPathAt(&port, device.Path().c_str(), s.baud, s.size,
                                             s.parity, s.stop, 0),
                      1);
            std::this_thread::sleep_for(milliseconds(50));  // the reader waits in a read
            if (c.setState) {
                const Settings& a = c.after;
                ASSERT_EQ(port.SetState(a.baud, a.size, a.parity, a.stop), 1);
            }
            device.Unplug();
            device.PlugIn();
            ASSERT_TRUE(WaitFor([&] {
                QelReaderCounters counters{};
                return QelUart_GetReaderCounters(&port, &counters) == 1 &&
                       counters.dwReconnects == 1;
            }, kWait));
            termios tio;
            ASSERT_EQ(tcgetattr(device.Device().MasterFd(), &tio), 0);
            EXPECT_EQ(cfgetospeed(&tio), c.after.speed);
            EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.after.stop == 2);
            // Frames at those settings arrive (taken as a host takes them,
            // beside the reader).
            const std::vector<Bytes> frames = Frames(0, 5);
            device.Device().Send(Stream(frames));
            std::vector<Bytes> got;
            while (got.size() < frames.size() &&
                   QelUart_WaitForFrame(&port, 10000) == QEL_WAIT_FRAME) {
                const std::vector<Bytes> more = port.TakeAll();
                got.insert(got.end(), more.begin(), more.end());
            }
            EXPECT_EQ(got, frames);
            EXPECT_EQ(port.ClosePort(), 1);
        }
    }
}

// Off, the default: a line that hangs up stays hung up, as before.
TEST(ReconnectOffTest, AHungUpLineStaysHungUp) {
    Replugged device;
    ReceiverProbe port;
    EXPECT_EQ(QelUart_Reconnects(&port), 0);
    ASSERT_EQ(QelUart_OpenPortPath(&port, device.Path().c_str()), 1);
    device.Unplug();
    EXPECT_EQ(QelUart_WaitForFrame(&port, 10000), QEL_WAIT_HUNG_UP);
    device.PlugIn();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(QelUart_WaitForFrame(&port, 0), QEL_WAIT_HUNG_UP);
    QelReaderCounters counters{};
    ASSERT_EQ(QelUart_GetReaderCounters(&port, &counters), 1);
    EXPECT_EQ(counters.dwHangUps, 1u);
    EXPECT_EQ(counters.dwReconnects, 0u);
    port.ClosePort();
}

}  // namespace
