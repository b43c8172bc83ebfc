// The Linux port watch over prepared trees (adapters plugged in and pulled
// out as the kernel and udev show them in sysfs and /dev) and over a real
// folder of links to pseudo-terminals: what is told, with which details, how
// the room given is used, how long a quiet wait takes, and how a stop and a
// close end the waits.
#include <qel_uart/qel_uart_ext.h>

#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "port_tree.h"
#include "wait_for.h"

namespace {

namespace fs = std::filesystem;
using qel_test::Tree;
using Clock = std::chrono::steady_clock;

// How long a wait that should see a change may take at most; it returns as
// soon as the change is seen.
const unsigned long kChangeWithin = 5000;

const char kUsbA[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const char kUsbB[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-4";

struct CloseWatch {
    void operator()(QelPortWatch* watch) const { QelUart_ClosePortWatch(watch); }
};
using Watch = std::unique_ptr<QelPortWatch, CloseWatch>;

// A change as the tests compare it: what happened, to which path.
using Seen = std::pair<int, std::string>;

// Every test starts without COM mappings, whatever the environment held.
class PortWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= 255; ++n) unsetenv(("QEL_UART_COM" + std::to_string(n)).c_str());
        tree.Dir("dev");
    }
    void TearDown() override {
        for (int n = 1; n <= 255; ++n) unsetenv(("QEL_UART_COM" + std::to_string(n)).c_str());
    }

    Watch Open(int flags = 0) const {
        Watch watch(QelUart_OpenPortWatchUnder(tree.Root().c_str(), flags));
        EXPECT_NE(watch, nullptr);
        return watch;
    }

    // One wait; the records it filled, or none for a result of no change.
    static std::vector<QelPortChange> Wait(QelPortWatch* watch, unsigned long ms,
                                           int capacity = 16, int* result = nullptr) {
        std::vector<QelPortChange> changes(static_cast<size_t>(capacity));
        const int got = QelUart_WaitPortChanges(watch, changes.data(), capacity, ms);
        if (result != nullptr) *result = got;
        changes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return changes;
    }

    // Waits for `count` changes, taken over as many waits as they come in
    // (changes made a few milliseconds apart may be told apart), until `ms`
    // have passed on the clock: each wait's changes, in order.
    static std::vector<std::vector<QelPortChange>> Batches(QelPortWatch* watch, size_t count,
                                                           unsigned long ms) {
        std::vector<std::vector<QelPortChange>> batches;
        size_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (seen < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::vector<QelPortChange> got = Wait(watch, static_cast<unsigned long>(left.count()));
            if (got.empty()) break;
            seen += got.size();
            batches.push_back(std::move(got));
        }
        return batches;
    }

    static std::vector<Seen> Paths(const std::vector<QelPortChange>& changes) {
        std::vector<Seen> seen;
        for (const QelPortChange& change : changes) {
            seen.emplace_back(change.nChange, change.port.szPath);
        }
        return seen;
    }

    // The port list's record of `path` now.
    QelPortInfo Listed(const std::string& path) const {
        for (const QelPortInfo& port : tree.List()) {
            if (path == port.szPath) return port;
        }
        ADD_FAILURE() << path << " is not listed";
        return QelPortInfo{};
    }

    Tree tree;
};

void ExpectSameRecord(const QelPortInfo& got, const QelPortInfo& want) {
    EXPECT_STREQ(got.szPath, want.szPath);
    EXPECT_STREQ(got.szById, want.szById);
    EXPECT_EQ(got.wVendorId, want.wVendorId);
    EXPECT_EQ(got.wProductId, want.wProductId);
    EXPECT_STREQ(got.szSerial, want.szSerial);
    EXPECT_STREQ(got.szManufacturer, want.szManufacturer);
    EXPECT_STREQ(got.szProduct, want.szProduct);
    EXPECT_STREQ(got.szDriver, want.szDriver);
    EXPECT_STREQ(got.szDescription, want.szDescription);
    EXPECT_EQ(got.nComNumber, want.nComNumber);
}

void PlugA(const Tree& tree) {
    tree.FtdiAdapter("ttyUSB0", kUsbA, "A10K3XYZ");
    tree.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "dev/ttyUSB0");
}

void PlugB(const Tree& tree) {
    tree.FtdiAdapter("ttyUSB1", kUsbB, "B7");
    tree.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B7-if00-port0", "dev/ttyUSB1");
}

void PullA(const Tree& tree) {
    fs::remove(tree.Path("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0"));
    tree.RemoveTty("ttyUSB0");
}

// Arrivals and departures made while a thread waits: the waiter sees them
// whole (by-id link included, though udev makes it after the node), with
// the port list's details; the changes told by one wait come departures
// first, each kind in the order of its paths. Changes that the test makes a
// few milliseconds apart (a slow machine, a sanitizer) may come in two
// waits.
TEST_F(PortWatchTest, ArrivalsAndDeparturesWithTheDetailsOfTheList) {
    struct Case {
        const char* name;
        std::function<void(const Tree&)> before, change;
        std::vector<std::pair<int, const char*>> expected;
    };
    const Case cases[] = {
        {"arrive", [](const Tree&) {}, PlugA, {{QEL_PORT_ARRIVED, "dev/ttyUSB0"}}},
        {"leave", PlugA, PullA, {{QEL_PORT_LEFT, "dev/ttyUSB0"}}},
        {"both at once", PlugA,
         [](const Tree& t) {
             PullA(t);
             PlugB(t);
         },
         {{QEL_PORT_LEFT, "dev/ttyUSB0"}, {QEL_PORT_ARRIVED, "dev/ttyUSB1"}}},
        {"two arrive", [](const Tree&) {},
         [](const Tree& t) {
             PlugB(t);
             PlugA(t);
         },
         {{QEL_PORT_ARRIVED, "dev/ttyUSB0"}, {QEL_PORT_ARRIVED, "dev/ttyUSB1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree own;
        own.Dir("dev");
        c.before(own);
        const std::vector<QelPortInfo> was = own.List();
        Watch watch(QelUart_OpenPortWatchUnder(own.Root().c_str(), 0));
        ASSERT_NE(watch, nullptr);
        auto waiter = std::async(std::launch::async, [&] {
            return Batches(watch.get(), c.expected.size(), kChangeWithin);
        });
        c.change(own);
        const std::vector<std::vector<QelPortChange>> batches = waiter.get();

        std::vector<QelPortChange> got;
        for (const std::vector<QelPortChange>& batch : batches) {
            const std::vector<Seen> told = Paths(batch);
            std::vector<Seen> ordered = told;
            std::sort(ordered.begin(), ordered.end(), [](const Seen& a, const Seen& b) {
                return a.first != b.first ? a.first == QEL_PORT_LEFT : a.second < b.second;
            });
            EXPECT_EQ(told, ordered) << "departures first, then by path";
            got.insert(got.end(), batch.begin(), batch.end());
        }
        std::vector<Seen> want;
        for (const auto& [kind, path] : c.expected) want.emplace_back(kind, own.Path(path));
        std::vector<Seen> all = Paths(got);
        std::sort(all.begin(), all.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(all, want);
        const std::vector<QelPortInfo> now = own.List();
        for (const QelPortChange& change : got) {
            // An arrival as the list gives it now, a departure as it was.
            const std::vector<QelPortInfo>& from = change.nChange == QEL_PORT_LEFT ? was : now;
            const QelPortInfo* listed = nullptr;
            for (const QelPortInfo& port : from) {
                if (strcmp(port.szPath, change.port.szPath) == 0) listed = &port;
            }
            ASSERT_NE(listed, nullptr) << change.port.szPath;
            ExpectSameRecord(change.port, *listed);
            EXPECT_NE(change.port.szById[0], '\0');
        }
        // Told once: the next look finds nothing new.
        int result = 99;
        EXPECT_TRUE(Wait(watch.get(), 0, 16, &result).empty());
        EXPECT_EQ(result, QEL_WATCH_TIMEOUT);
    }
}

TEST_F(PortWatchTest, ChangesBeyondTheRoomAreKeptForTheNextCalls) {
    Watch watch = Open();
    std::vector<Seen> want;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "ttyUSB" + std::to_string(i);
        tree.FtdiAdapter(name, std::string(kUsbA) + "." + std::to_string(i), "S" + std::to_string(i));
        want.emplace_back(QEL_PORT_ARRIVED, tree.Path("dev/" + name));
    }
    std::vector<Seen> got = Paths(Wait(watch.get(), kChangeWithin, 2));
    ASSERT_EQ(got.size(), 2u);
    // The rest are handed out at once, in order, without another look.
    const Clock::time_point start = Clock::now();
    for (size_t expected : {2u, 1u}) {
        const std::vector<Seen> more = Paths(Wait(watch.get(), kChangeWithin, 2));
        EXPECT_EQ(more.size(), expected);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(got, want);
    int result = 99;
    EXPECT_TRUE(Wait(watch.get(), 0, 2, &result).empty());
    EXPECT_EQ(result, QEL_WATCH_TIMEOUT);
}

// A link to nothing is no port: a by-id link without its node, a mapped COM
// path whose target is missing. An adapter whose by-id link points elsewhere
// arrives without one.
TEST_F(PortWatchTest, LinksThatPointNowhereAreNoPorts) {
    tree.Dir("mapped");
    setenv("QEL_UART_COM9", tree.Path("mapped/device").c_str(), 1);
    Watch watch = Open();
    fs::create_directories(tree.Path("dev/serial/by-id"));
    fs::create_symlink("../../ttyUSB7", tree.Path("dev/serial/by-id/usb-gone-if00-port0"));
    fs::create_symlink(tree.Path("elsewhere/missing"), tree.Path("mapped/device"));
    int result = 99;
    EXPECT_TRUE(Wait(watch.get(), 200, 16, &result).empty());
    EXPECT_EQ(result, QEL_WATCH_TIMEOUT);

    tree.FtdiAdapter("ttyUSB0", kUsbA, "A1");
    const std::vector<QelPortChange> got = Wait(watch.get(), kChangeWithin);
    ASSERT_EQ(Paths(got), (std::vector<Seen>{{QEL_PORT_ARRIVED, tree.Path("dev/ttyUSB0")}}));
    EXPECT_STREQ(got[0].port.szById, "");
    EXPECT_EQ(got[0].port.wVendorId, 0x0403);
}

// A quiet tree: the wait ends with its time-out, not before, and not much
// after. A name in /dev that is no port wakes the watch, which lists again,
// finds nothing new and waits on.
TEST_F(PortWatchTest, AWaitWithoutChangeEndsAtItsTimeOut) {
    Watch watch = Open();
    struct Case {
        unsigned long ms;
        bool noise;
    };
    for (const Case c : {Case{0, false}, Case{40, false}, Case{250, false}, Case{250, true}}) {
        SCOPED_TRACE(std::to_string(c.ms) + (c.noise ? " with noise" : ""));
        const Clock::time_point start = Clock::now();
        std::thread noise;
        if (c.noise) {
            noise = std::thread([&] {
                for (int i = 0; i < 5; ++i) tree.File("dev/not-a-port" + std::to_string(i), "");
            });
        }
        int result = 99;
        EXPECT_TRUE(Wait(watch.get(), c.ms, 16, &result).empty());
        const long long took = MsSince(start);
        if (noise.joinable()) noise.join();
        EXPECT_EQ(result, QEL_WATCH_TIMEOUT);
        EXPECT_GE(took, static_cast<long long>(c.ms));
        EXPECT_LT(took, static_cast<long long>(c.ms) + 500);
    }
}

TEST_F(PortWatchTest, PresentPortsComeFirstWhenAskedFor) {
    PlugA(tree);
    Watch watch = Open(QEL_WATCH_PRESENT);
    const std::vector<QelPortChange> present = Wait(watch.get(), 0);
    ASSERT_EQ(Paths(present), (std::vector<Seen>{{QEL_PORT_PRESENT, tree.Path("dev/ttyUSB0")}}));
    ExpectSameRecord(present[0].port, Listed(tree.Path("dev/ttyUSB0")));
    PlugB(tree);
    EXPECT_EQ(Paths(Wait(watch.get(), kChangeWithin)),
              (std::vector<Seen>{{QEL_PORT_ARRIVED, tree.Path("dev/ttyUSB1")}}));
}

// Waiters on several threads: each change goes to one of them; a stop wakes
// them all and every later wait returns at once.
TEST_F(PortWatchTest, WaitersShareTheChangesAndAStopWakesThemAll) {
    Watch watch = Open();
    std::mutex mutex;
    std::condition_variable told;
    std::vector<Seen> seen;
    std::vector<int> ends;
    auto waiter = [&] {
        for (;;) {
            int result = 0;
            const std::vector<QelPortChange> got = Wait(watch.get(), QEL_WAIT_FOREVER, 16, &result);
            std::lock_guard<std::mutex> lock(mutex);
            if (result < 0) {
                ends.push_back(result);
                told.notify_all();
                return;
            }
            for (const Seen& change : Paths(got)) seen.push_back(change);
            told.notify_all();
        }
    };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back(waiter);
    PlugA(tree);
    PlugB(tree);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(told.wait_for(lock, std::chrono::milliseconds(kChangeWithin),
                                  [&] { return seen.size() >= 2; }));
    }
    const Clock::time_point stopped = Clock::now();
    QelUart_StopPortWatch(watch.get());
    for (std::thread& thread : waiters) thread.join();
    EXPECT_LT(MsSince(stopped), 1000);
    EXPECT_EQ(ends, (std::vector<int>{QEL_WATCH_STOPPED, QEL_WATCH_STOPPED, QEL_WATCH_STOPPED}));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<Seen>{{QEL_PORT_ARRIVED, tree.Path("dev/ttyUSB0")},
                                       {QEL_PORT_ARRIVED, tree.Path("dev/ttyUSB1")}}));
    int result = 99;
    const Clock::time_point later = Clock::now();
    EXPECT_TRUE(Wait(watch.get(), QEL_WAIT_FOREVER, 16, &result).empty());
    EXPECT_EQ(result, QEL_WATCH_STOPPED);
    EXPECT_LT(MsSince(later), 1000);
}

// True once thread `tid` of this process sleeps in poll: a waiter of the
// watch is then inside its wait (the call may not begin after a close).
bool SleepsInPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (file >> number) && (number == SYS_poll || number == SYS_ppoll);
}

// Closing while a thread waits: the waiter returns at once, and the last of
// the two to let go frees the watch (AddressSanitizer would see a use after
// the free).
TEST_F(PortWatchTest, CloseWakesAWaiterAndFreesTheWatchAfterIt) {
    for (int round = 0; round < 20; ++round) {
        QelPortWatch* watch = QelUart_OpenPortWatchUnder(tree.Root().c_str(), 0);
        ASSERT_NE(watch, nullptr);
        std::promise<pid_t> started;
        auto waiter = std::async(std::launch::async, [&] {
            started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
            QelPortChange change;
            return QelUart_WaitPortChanges(watch, &change, 1, QEL_WAIT_FOREVER);
        });
        const pid_t tid = started.get_future().get();
        const Clock::time_point begun = Clock::now();
        while (!SleepsInPoll(tid) && MsSince(begun) < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(SleepsInPoll(tid));
        const Clock::time_point closed = Clock::now();
        QelUart_ClosePortWatch(watch);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), QEL_WATCH_STOPPED);
        EXPECT_LT(MsSince(closed), 1000);
    }
}

TEST_F(PortWatchTest, WhatCannotBeWatchedOrAsked) {
    // No /dev below the root: nothing to watch.
    Tree bare;
    EXPECT_EQ(QelUart_OpenPortWatchUnder(bare.Root().c_str(), 0), nullptr);
    EXPECT_EQ(QelUart_OpenPortWatchUnder((bare.Root() + "/missing").c_str(), 0), nullptr);
    // Wrong calls fail at once and leave the watch as it was.
    Watch watch = Open();
    QelPortChange change;
    EXPECT_EQ(QelUart_WaitPortChanges(nullptr, &change, 1, QEL_WAIT_FOREVER), QEL_WATCH_FAILED);
    EXPECT_EQ(QelUart_WaitPortChanges(watch.get(), nullptr, 1, QEL_WAIT_FOREVER),
              QEL_WATCH_FAILED);
    EXPECT_EQ(QelUart_WaitPortChanges(watch.get(), &change, 0, QEL_WAIT_FOREVER),
              QEL_WATCH_FAILED);
    PlugA(tree);
    EXPECT_EQ(Paths(Wait(watch.get(), kChangeWithin)),
              (std::vector<Seen>{{QEL_PORT_ARRIVED, tree.Path("dev/ttyUSB0")}}));
    QelUart_StopPortWatch(nullptr);
    QelUart_ClosePortWatch(nullptr);
    // The machine's own /dev can be watched.
    Watch own(QelUart_OpenPortWatch(0));
    EXPECT_NE(own, nullptr);
}

// A device reached through a link at a fixed path, as a host names a USB
// adapter: a pseudo-terminal's slave behind a link in a folder of our own
// that COM 7 maps. Unplug: the link goes and the terminal closes; replug: a
// new terminal and the link again.
TEST_F(PortWatchTest, ALinkToAPseudoTerminalComesAndGoes) {
    tree.Dir("links");
    const std::string link = tree.Path("links/device");
    setenv("QEL_UART_COM7", link.c_str(), 1);
    Watch watch = Open();
    for (int plug = 0; plug < 3; ++plug) {
        SCOPED_TRACE(plug);
        int master = -1, slave = -1;
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fs::create_symlink(name, link);
        const std::vector<QelPortChange> arrived = Wait(watch.get(), kChangeWithin);
        ASSERT_EQ(Paths(arrived), (std::vector<Seen>{{QEL_PORT_ARRIVED, link}}));
        EXPECT_EQ(arrived[0].port.nComNumber, 7);
        EXPECT_STREQ(arrived[0].port.szDescription, "mapped by QEL_UART_COM7");

        fs::remove(link);
        close(slave);
        close(master);
        const std::vector<QelPortChange> left = Wait(watch.get(), kChangeWithin);
        ASSERT_EQ(Paths(left), (std::vector<Seen>{{QEL_PORT_LEFT, link}}));
        EXPECT_EQ(left[0].port.nComNumber, 7);
    }
}

}  // namespace
