// simulate and demo play the device on a pseudo-terminal pair, which
// Windows does not have: the commands exist and say so.
#include <CLI/CLI.hpp>

#include "tool.h"

namespace tool {

namespace {

void Unavailable(CLI::App& app, const char* name, const char* what) {
    CLI::App* sub = app.add_subcommand(name, what);
    sub->allow_extras();
    sub->callback([name] {
        throw Failure(kExitUsage, std::string(name) +
                                      " needs pseudo-terminals; run it on Linux, or use a "
                                      "null-modem pair of COM ports with monitor and send");
    });
}

}  // namespace

void AddSimulateCommand(CLI::App& app) {
    Unavailable(app, "simulate", "Play a device on a pseudo-terminal (Linux only)");
}

void AddDemoCommand(CLI::App& app) {
    Unavailable(app, "demo", "Run a simulated device and a host together (Linux only)");
}

}  // namespace tool
