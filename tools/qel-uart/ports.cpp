// qel-uart ports: the serial ports of the machine, from the companion list,
// which opens none of them.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart_ext.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "json.h"
#include "port_names.h"
#include "tool.h"

namespace tool {

namespace {

struct PortsOptions {
    bool all = false;
    bool json = false;
};

std::vector<QelPortInfo> ListPorts() {
    std::vector<QelPortInfo> ports(16);
    for (;;) {
        const int count = QelUart_ListPorts(ports.data(), static_cast<int>(ports.size()));
        if (count <= static_cast<int>(ports.size())) {
            ports.resize(static_cast<std::size_t>(count > 0 ? count : 0));
            return ports;
        }
        ports.resize(static_cast<std::size_t>(count));
    }
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string TextLine(const QelPortInfo& port) {
    char head[16];
    std::snprintf(head, sizeof head, "  %-6s ",
                  port.nComNumber != 0 ? PortName(port.nComNumber).c_str() : "-");
    std::string line = head + std::string(port.szPath);
    if (port.nBusy == 1) line += "  busy";
    if (port.wVendorId != 0 || port.wProductId != 0) {
        line += "  " + Hex4(port.wVendorId) + ":" + Hex4(port.wProductId);
    }
    if (port.szSerial[0] != '\0') line += "  serial " + std::string(port.szSerial);
    if (port.szDescription[0] != '\0') line += "  " + std::string(port.szDescription);
    if (port.szById[0] != '\0') line += "\n         by-id " + std::string(port.szById);
    return line;
}

std::string JsonPort(const QelPortInfo& port) {
    JsonLine line;
    if (port.nComNumber != 0) {
        line.Number("com", port.nComNumber);
    } else {
        line.Null("com");
    }
    line.Text("path", port.szPath).Text("by_id", port.szById);
    if (port.wVendorId != 0 || port.wProductId != 0) {
        line.Text("vid", Hex4(port.wVendorId)).Text("pid", Hex4(port.wProductId));
    } else {
        line.Null("vid").Null("pid");
    }
    line.Text("serial", port.szSerial)
        .Text("manufacturer", port.szManufacturer)
        .Text("product", port.szProduct)
        .Text("driver", port.szDriver)
        .Text("description", port.szDescription);
    if (port.nBusy < 0) {
        line.Null("busy");
    } else {
        line.Bool("busy", port.nBusy == 1);
    }
    return line.Str();
}

void RunPorts(const PortsOptions& options) {
    const std::vector<QelPortInfo> ports = ListPorts();
    if (!options.json) {
        if (ports.empty()) {
            std::printf("no serial ports found\n");
        } else {
            std::printf("serial ports: %zu\n", ports.size());
        }
    }
    bool listed[kProbedPorts + 1] = {};
    for (const QelPortInfo& port : ports) {
        if (port.nComNumber >= 1 && port.nComNumber <= kProbedPorts) listed[port.nComNumber] = true;
        std::printf("%s\n", (options.json ? JsonPort(port) : TextLine(port)).c_str());
    }
    if (options.all) {
        if (!options.json) std::printf("COM1 to COM%d without a listed device:\n", kProbedPorts);
        for (int n = 1; n <= kProbedPorts; ++n) {
            if (listed[n]) continue;
            const Device device = ResolveDevice(n);
            std::string why = WhyNotOpen(device, n);
            if (why.empty()) why = "opens, but the system lists no serial port there";
            if (options.json) {
                std::printf("%s\n", JsonLine()
                                        .Number("com", n)
                                        .Text("path", device.path)
                                        .Text("unavailable", why)
                                        .Str()
                                        .c_str());
            } else {
                char line[512];
                std::snprintf(line, sizeof line, "  %-6s %s  %s", PortName(n).c_str(),
                              device.path.c_str(), why.c_str());
                std::printf("%s\n", line);
            }
        }
    }
    std::fflush(stdout);
}

}  // namespace

void AddPortsCommand(CLI::App& app) {
    auto options = std::make_shared<PortsOptions>();
    CLI::App* sub = app.add_subcommand("ports", "List the serial ports, without opening them");
    sub->footer(
        "Lists the machine's serial ports with what the system knows about each, without\n"
        "opening any (opening raises DTR, which resets many boards): the COM number that\n"
        "opens it (- for none: use the path), the path, busy, the USB VID:PID, the serial\n"
        "number, a description and the /dev/serial/by-id link.\n"
        "Busy (Linux) shows a port that a process holds with an flock (as this library\n"
        "and most serial programs do), with a lock file in /var/lock or /run/lock, or\n"
        "that a process of this user (of any user, for root) has open. A port that\n"
        "another user's program holds without a lock is not seen as busy. On Windows busy\n"
        "and the USB ids are not shown: they cannot be told without opening the port.");
    sub->add_flag("-a,--all", options->all,
                  "Also show COM1 to COM16 that name no listed device, and why");
    sub->add_flag("--json", options->json, "One JSON object a line, one per port");
    sub->callback([options] { RunPorts(*options); });
}

}  // namespace tool
