// The Windows port watch under Wine: COM names that come and go in the DOS
// device namespace while a thread waits. The names are made and removed with
// DefineDosDevice, the service that changes the namespace QueryDosDevice
// reads; a link put into the prefix's dosdevices folder later is not seen,
// since Wine fills that namespace from its port settings when it starts.
#include <qel_uart/qel_uart_ext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Declared here, from its documentation: the library itself never imports it.
extern "C" __declspec(dllimport) int __stdcall DefineDosDeviceA(unsigned long flags,
                                                              const char* name,
                                                              const char* target);

namespace {

using Clock = std::chrono::steady_clock;
using Seen = std::pair<int, std::string>;

// DefineDosDevice's flags: the target is a device path as it stands; remove
// the definition whose target is exactly the one given.
const unsigned long kRawTarget = 0x1;
const unsigned long kRemove = 0x2;
const unsigned long kExactMatch = 0x4;

// Well above the session's COM ports (1 to 16 and 101 to 116).
const int kFirst = 201;
const unsigned long kChangeWithin = 5000;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A COM name that exists while the object lives.
class ComName {
public:
    explicit ComName(int number)
        : name_("COM" + std::to_string(number)),
          target_("\\Device\\QelWatch" + std::to_string(number)) {
        defined_ = DefineDosDeviceA(kRawTarget, name_.c_str(), target_.c_str()) != 0;
    }
    ~ComName() { Remove(); }
    ComName(const ComName&) = delete;
    ComName& operator=(const ComName&) = delete;

    bool Defined() const { return defined_; }
    void Remove() {
        if (defined_) {
            DefineDosDeviceA(kRawTarget | kRemove | kExactMatch, name_.c_str(), target_.c_str());
        }
        defined_ = false;
    }
    std::string Path() const { return "\\\\.\\" + name_; }
    const std::string& Target() const { return target_; }

private:
    std::string name_, target_;
    bool defined_ = false;
};

struct CloseWatch {
    void operator()(QelPortWatch* watch) const { QelUart_ClosePortWatch(watch); }
};
using Watch = std::unique_ptr<QelPortWatch, CloseWatch>;

std::vector<QelPortChange> Wait(QelPortWatch* watch, unsigned long ms, int* result = nullptr) {
    std::vector<QelPortChange> changes(16);
    const int got = QelUart_WaitPortChanges(watch, changes.data(), 16, ms);
    if (result != nullptr) *result = got;
    changes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return changes;
}

std::vector<Seen> Paths(const std::vector<QelPortChange>& changes) {
    std::vector<Seen> seen;
    for (const QelPortChange& change : changes) seen.emplace_back(change.nChange, change.port.szPath);
    return seen;
}

TEST(PortWatchWin32, ComNamesThatComeAndGoWhileAThreadWaits) {
    Watch watch(QelUart_OpenPortWatch(0));
    ASSERT_NE(watch, nullptr);
    std::unique_ptr<ComName> first;
    auto arrival = std::async(std::launch::async, [&] { return Wait(watch.get(), kChangeWithin); });
    first = std::make_unique<ComName>(kFirst);
    ASSERT_TRUE(first->Defined());
    const std::vector<QelPortChange> arrived = arrival.get();
    ASSERT_EQ(Paths(arrived), (std::vector<Seen>{{QEL_PORT_ARRIVED, first->Path()}}));
    EXPECT_EQ(arrived[0].port.nComNumber, kFirst);
    EXPECT_EQ(arrived[0].port.szDescription, first->Target());

    // One leaves and another comes between two looks: departures first.
    ComName second(kFirst + 1);
    ASSERT_TRUE(second.Defined());
    first->Remove();
    EXPECT_EQ(Paths(Wait(watch.get(), kChangeWithin)),
              (std::vector<Seen>{{QEL_PORT_LEFT, first->Path()},
                                 {QEL_PORT_ARRIVED, second.Path()}}));
    second.Remove();
    EXPECT_EQ(Paths(Wait(watch.get(), kChangeWithin)),
              (std::vector<Seen>{{QEL_PORT_LEFT, second.Path()}}));
}

// Without a change the wait ends at its time-out, looking on its period; a
// stop ends a wait without a limit.
TEST(PortWatchWin32, AQuietWaitEndsAtItsTimeOutAndAStopEndsAnEndlessOne) {
    Watch watch(QelUart_OpenPortWatch(0));
    ASSERT_NE(watch, nullptr);
    for (unsigned long ms : {0ul, 100ul, 600ul}) {
        SCOPED_TRACE(ms);
        const Clock::time_point start = Clock::now();
        int result = 99;
        EXPECT_TRUE(Wait(watch.get(), ms, &result).empty());
        EXPECT_EQ(result, QEL_WATCH_TIMEOUT);
        EXPECT_GE(MsSince(start), static_cast<long long>(ms));
        EXPECT_LT(MsSince(start), static_cast<long long>(ms) + 1000);
    }
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        int result = 99;
        Wait(watch.get(), QEL_WAIT_FOREVER, &result);
        return result;
    });
    started.get_future().wait();
    const Clock::time_point stopped = Clock::now();
    QelUart_StopPortWatch(watch.get());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), QEL_WATCH_STOPPED);
    EXPECT_LT(MsSince(stopped), 1000);
}

}  // namespace
