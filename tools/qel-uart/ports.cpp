// qel-uart ports: the COM ports that the library can open.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart.h>

#include <cstdio>
#include <memory>

#include "port_names.h"
#include "tool.h"

namespace tool {

namespace {

std::string Describe(int port) {
    const Device device = ResolveDevice(port);
    char line[512];
    std::snprintf(line, sizeof line, "  %-6s %s%s%s", PortName(port).c_str(), device.path.c_str(),
                  device.source == "default" ? "" : "  (",
                  device.source == "default" ? "" : (device.source + ")").c_str());
    return line;
}

void RunPorts(bool all) {
    CQel_Uart port;
    unsigned char found[kProbedPorts] = {};
    const unsigned short count = port.GetPortCount(found);
    bool available[kProbedPorts + 1] = {};
    for (unsigned short i = 0; i < count && i < kProbedPorts; ++i) {
        if (found[i] >= 1 && found[i] <= kProbedPorts) available[found[i]] = true;
    }

    if (!all) {
        if (count == 0) {
            std::printf("no COM port can be opened (COM1 to COM%d probed; --all says why)\n",
                        kProbedPorts);
            return;
        }
        std::printf("COM ports that can be opened: %u\n", count);
        for (unsigned short i = 0; i < count; ++i) std::printf("%s\n", Describe(found[i]).c_str());
        return;
    }
    std::printf("COM ports that can be opened: %u of COM1 to COM%d\n", count, kProbedPorts);
    for (int n = 1; n <= kProbedPorts; ++n) {
        std::printf("%-60s %s\n", Describe(n).c_str(),
                    available[n] ? "available" : WhyNotOpen(n).c_str());
    }
}

}  // namespace

void AddPortsCommand(CLI::App& app) {
    CLI::App* sub = app.add_subcommand("ports", "List the COM ports that can be opened");
    sub->footer(
        "Probes COM1 to COM16 with GetPortCount and shows each port that can be opened\n"
        "with the device it resolves to. A port open in another program is not listed.");
    auto all = std::make_shared<bool>(false);
    sub->add_flag("-a,--all", *all, "Show every probed port, with why it cannot be opened");
    sub->callback([all] { RunPorts(*all); });
}

}  // namespace tool
