// qel-uart monitor PORT...: starts receiving on one or more ports and prints
// every frame with the port it came from.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart_ext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "console.h"
#include "json.h"
#include "options.h"
#include "port_names.h"
#include "receive.h"
#include "tool.h"

namespace tool {

namespace {

struct MonitorOptions {
    std::vector<std::string> ports;
    unsigned long count = 0;  // stop after this many frames in all; 0: no limit
    double seconds = 0;       // stop after this long; 0: no limit
    bool json = false;
};

// How long a port's thread waits for a frame before it looks at the line
// and the stop request again.
constexpr unsigned long kLookMs = 100;

struct Watched {
    Port port;
    CQel_Uart object;
    unsigned long frames = 0;
    unsigned long long bytes = 0;
    std::atomic<bool> gone{false};
    QelCounters shown{};  // the counters as last reported
};

class Monitor {
public:
    Monitor(const MonitorOptions& options, std::vector<std::unique_ptr<Watched>>& watched)
        : options_(options), watched_(watched) {}

    void Run() {
        std::vector<std::thread> threads;
        for (auto& one : watched_) threads.emplace_back([this, &one] { Watch(*one); });
        const auto started = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - started).count();
            if (StopRequested() || console_.OutputFailed() ||
                (options_.seconds > 0 && elapsed >= options_.seconds)) {
                stop_.store(true);
                break;
            }
            char status[96];
            std::snprintf(status, sizeof status, "[%lu frames, %llu bytes, %.0f s]",
                          total_.load(), bytes_.load(), elapsed);
            console_.Status(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (std::thread& thread : threads) thread.join();

        // ClosePort discards up to 100 queued frames, so what is queued is
        // shown first; a frame the reader queues in its last pass is among
        // those, and the last drain shows any that remain.
        for (auto& one : watched_) {
            Drain(*one);
            one->object.ClosePort();
            Drain(*one);
        }
        console_.ClearStatus();
        for (auto& one : watched_) Report(*one);
    }

    bool OutputFailed() { return console_.OutputFailed(); }

private:
    bool Wanted() const { return options_.count == 0 || total_.load() < options_.count; }

    // Takes the frame limit's next place; false once it is reached.
    bool Claim() {
        if (options_.count == 0) return true;
        unsigned long seen = total_.load();
        while (seen < options_.count) {
            if (total_.compare_exchange_weak(seen, seen + 1)) {
                if (seen + 1 == options_.count) stop_.store(true);
                return true;
            }
        }
        return false;
    }

    void Show(Watched& one, const unsigned char* frame, unsigned short length) {
        if (options_.count == 0) total_.fetch_add(1);
        ++one.frames;
        one.bytes += length;
        bytes_.fetch_add(length);
        console_.Line(FrameLine(one.port.name, frame, length, options_.json, "frame"));
    }

    void Watch(Watched& one) {
        unsigned char buffer[kReadBuffer];
        while (!stop_.load()) {
            int why = QEL_WAIT_TIMEOUT;
            const unsigned short length = NextFrame(one.object, buffer, kLookMs, &why);
            ShowLosses(one);
            if (length != 0) {
                if (!Claim()) break;
                Show(one, buffer, length);
                continue;
            }
            if (why == QEL_WAIT_HUNG_UP || QelUart_LineHungUp(&one.object)) {
                one.gone.store(true);
                stop_.store(true);
            }
        }
    }

    // Bytes that made no frame, and frames that a full pool gave up, as the
    // counters tell them since they were last shown.
    void ShowLosses(Watched& one) {
        QelCounters now{};
        if (!QelUart_GetCounters(&one.object, &now)) return;
        const DWORD dropped = now.dwBytesDropped - one.shown.dwBytesDropped;
        const DWORD displaced = now.dwFramesDisplaced - one.shown.dwFramesDisplaced;
        one.shown = now;
        if (dropped != 0) {
            console_.Line(options_.json ? JsonLine()
                                              .Text("event", "dropped")
                                              .Text("time", Timestamp())
                                              .Text("port", one.port.name)
                                              .Number("bytes", dropped)
                                              .Str()
                                        : Timestamp() + "  " + one.port.name + "  dropped " +
                                              Count(dropped, "byte") + " that made no frame");
        }
        if (displaced != 0) {
            console_.Line(options_.json ? JsonLine()
                                              .Text("event", "displaced")
                                              .Text("time", Timestamp())
                                              .Text("port", one.port.name)
                                              .Number("frames", displaced)
                                              .Str()
                                        : Timestamp() + "  " + one.port.name + "  " +
                                              Count(displaced, "frame") +
                                              " displaced: the pool was full");
        }
    }

    void Drain(Watched& one) {
        unsigned char buffer[kReadBuffer];
        while (Wanted()) {
            const unsigned short length = one.object.ReadPortData(buffer, sizeof buffer);
            if (length == 0 || !Claim()) return;
            Show(one, buffer, length);
        }
    }

    // Each port's totals, with its counters (frames that ClosePort discarded
    // count as queued, not delivered).
    void Report(Watched& one) {
        ShowLosses(one);
        const QelCounters& c = one.shown;
        if (options_.json) {
            console_.Line(JsonLine()
                              .Text("event", "stopped")
                              .Text("port", one.port.name)
                              .Number("frames", static_cast<long long>(one.frames))
                              .Number("bytes", static_cast<long long>(one.bytes))
                              .Bool("gone", one.gone.load())
                              .Number("queued", c.dwFramesQueued)
                              .Number("delivered", c.dwFramesDelivered)
                              .Number("displaced", c.dwFramesDisplaced)
                              .Number("dropped_bytes", c.dwBytesDropped)
                              .Number("resends_asked", c.dwResendsAsked)
                              .Number("resends_served", c.dwResendsServed)
                              .Str());
        }
        std::fprintf(stderr,
                     "stopped: %s, %s from %s; dropped %s; queued %lu, delivered %lu, "
                     "displaced %lu, resends asked %lu, served %lu\n",
                     Count(one.frames, "frame").c_str(), Count(one.bytes, "byte").c_str(),
                     one.port.name.c_str(), Count(c.dwBytesDropped, "byte").c_str(),
                     static_cast<unsigned long>(c.dwFramesQueued),
                     static_cast<unsigned long>(c.dwFramesDelivered),
                     static_cast<unsigned long>(c.dwFramesDisplaced),
                     static_cast<unsigned long>(c.dwResendsAsked),
                     static_cast<unsigned long>(c.dwResendsServed));
    }

    const MonitorOptions& options_;
    std::vector<std::unique_ptr<Watched>>& watched_;
    Console console_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> total_{0};
    std::atomic<unsigned long long> bytes_{0};
};

void RunMonitor(const MonitorOptions& options) {
    std::vector<std::unique_ptr<Watched>> watched;
    for (const std::string& text : options.ports) {
        auto one = std::make_unique<Watched>();
        one->port = ParsePort(text);
        for (const auto& other : watched) {
            if (other->port.open == one->port.open) {
                throw Failure(kExitUsage, one->port.name + " is given twice");
            }
        }
        watched.push_back(std::move(one));
    }
    InstallStopHandlers();
    // Each port is started in turn; one that cannot be opened stops those
    // already started (their destructors) and ends the command.
    std::string labels;
    for (auto& one : watched) {
        OpenLine(one->object, one->port, true);
        labels += (labels.empty() ? "" : ", ") + one->port.Label();
    }
    std::fprintf(stderr, "monitoring %s; Ctrl-C stops\n", labels.c_str());

    Monitor monitor(options, watched);
    monitor.Run();
    if (monitor.OutputFailed()) throw Failure(kExitLine, "cannot write the output");
    for (auto& one : watched) {
        if (one->gone.load()) throw Failure(kExitLine, one->port.Label() + " has gone away");
    }
}

}  // namespace

void AddMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* sub = app.add_subcommand("monitor", "Print every frame received on one or more ports");
    sub->footer(
        "Starts receiving on each PORT (as OpenPort does) and prints each frame on its own\n"
        "line: the time, the port, its length, its bytes and the verdicts of Check_Lesk\n"
        "and Check_Vamo (with the bytes behind the 12-byte header as payload). Ctrl-C or\n"
        "SIGTERM stops it (ClosePort) once the queued frames are shown. -n and -t stop it\n"
        "after that many frames (of all ports together) or seconds; 0, the default, is no\n"
        "limit. Bytes that made no frame and frames a full pool gave up are shown as they\n"
        "happen, and each port's counters at the end. A port that cannot be opened, or is\n"
        "no terminal, is an error (exit 3), as is a device that goes away while it runs.");
    sub->add_option("PORT", options->ports,
                    "COM port numbers (5 or COM5) or device paths (/dev/ttyUSB0)")
        ->required();
    sub->add_option("-n,--count", options->count, "Stop after this many frames (0: no limit)")
        ->check(WholeNumber());
    sub->add_option("-t,--seconds", options->seconds, "Stop after this many seconds (0: no limit)")
        ->check(Seconds(true));
    sub->add_flag("--json", options->json,
                  "One JSON object a line: each frame, and each port's totals at the end");
    sub->callback([options] { RunMonitor(*options); });
}

}  // namespace tool
