// qel-uart monitor PORT: starts receiving on a port and prints every frame.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "console.h"
#include "frames.h"
#include "port_names.h"
#include "tool.h"

namespace tool {

namespace {

struct MonitorOptions {
    std::string port;
    unsigned long count = 0;  // stop after this many frames; 0: no limit
    double seconds = 0;       // stop after this long; 0: no limit
};

// A node holds up to 2048 bytes; the library completes frames of at most
// 1024, but a buffer as large as a node takes any frame the pool can hold.
constexpr unsigned long kReadBuffer = 2048;

std::string FrameLine(const unsigned char* frame, unsigned short length) {
    char head[64];
    std::snprintf(head, sizeof head, "%s  %4u bytes  ", Timestamp().c_str(), length);
    return head + FormatHex(frame, length) + "  " + FormatVerdicts(Check(frame, length));
}

void RunMonitor(const MonitorOptions& options) {
    const int number = ParsePort(options.port);
    InstallStopHandlers();
    Console console;

    CQel_Uart port;
    port.OpenPort(static_cast<unsigned char>(number));
    if (!port.IsOpen()) {
        port.ClosePort();
        FailToOpen(number);
    }
    const Device device = ResolveDevice(number);
    std::fprintf(stderr, "monitoring %s (%s); Ctrl-C stops\n", PortName(number).c_str(),
                 device.path.c_str());

    const auto started = std::chrono::steady_clock::now();
    unsigned long frames = 0;
    unsigned long long bytes = 0;
    unsigned char buffer[kReadBuffer];
    // Prints every queued frame; false once the frame limit is reached.
    auto drain = [&]() {
        while (options.count == 0 || frames < options.count) {
            const unsigned short length = port.ReadPortData(buffer, sizeof buffer);
            if (length == 0) return true;
            ++frames;
            bytes += length;
            console.Line(FrameLine(buffer, length));
        }
        return false;
    };

    // The library reads a line whose device has gone as a line with nothing
    // to read; the monitor looks for the device itself now and then.
    bool gone = false;
    auto nextLook = started;
    for (;;) {
        if (!drain()) break;
        if (StopRequested() || console.OutputFailed()) break;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - started).count();
        if (options.seconds > 0 && elapsed >= options.seconds) break;
        if (now >= nextLook) {
            nextLook = now + std::chrono::milliseconds(250);
            if (!DevicePresent(number)) {
                gone = true;
                break;
            }
        }
        char status[96];
        std::snprintf(status, sizeof status, "[%s: %lu frames, %llu bytes, %.0f s]",
                      PortName(number).c_str(), frames, bytes, elapsed);
        console.Status(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // ClosePort discards up to 100 queued frames, so what is queued is shown
    // first. A frame the reader queues in its last pass before it stops is
    // among those ClosePort discards; the last drain shows any that remain.
    drain();
    port.ClosePort();
    drain();
    console.ClearStatus();
    std::fprintf(stderr, "stopped: %s, %s from %s\n", Count(frames, "frame").c_str(),
                 Count(bytes, "byte").c_str(), PortName(number).c_str());
    if (console.OutputFailed()) throw Failure(kExitLine, "cannot write the output");
    if (gone) {
        throw Failure(kExitLine, PortName(number) + " (" + device.path + ") has gone away");
    }
}

}  // namespace

void AddMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* sub = app.add_subcommand("monitor", "Print every frame received on a port");
    sub->footer(
        "Starts receiving on PORT (OpenPort) and prints each frame on its own line: the\n"
        "time, its length, its bytes and the verdicts of Check_Lesk and Check_Vamo (with\n"
        "the bytes behind the 12-byte header as payload). Ctrl-C or SIGTERM stops it\n"
        "(ClosePort) once the queued frames are shown. A port that cannot be opened is an\n"
        "error (exit 3).");
    sub->add_option("PORT", options->port, "COM port number, e.g. 5 or COM5")->required();
    sub->add_option("-n,--count", options->count, "Stop after this many frames");
    sub->add_option("-t,--seconds", options->seconds, "Stop after this many seconds")
        ->check(CLI::NonNegativeNumber);
    sub->callback([options] { RunMonitor(*options); });
}

}  // namespace tool
