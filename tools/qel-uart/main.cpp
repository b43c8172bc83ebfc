// qel-uart: lists ports, watches and sends frames, checks checksums and plays
// a simulated device, all through the qel_uart library's public interface.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include <qel_uart/qel_uart_ext.h>

#include "tool.h"

namespace {

// What PORT means, for the commands that take one.
const char kPortText[] =
    "PORT is a COM number (5 or COM5) or a device path (/dev/ttyUSB0, \\\\.\\COM12). On\n"
    "Linux COM n opens the device named by QEL_UART_COM<n>, else /dev/ttyS<n-1>, and\n"
    "a device server across the network is rfc2217://HOST:PORT or tcp://HOST:PORT.\n";
const char kFooter[] =
    "Exit codes: 0 done, 1 checksum: the frame failed its check (demo: frames went\n"
    "missing), 2 bad usage (unknown command or option, bad value, bad hex, bad\n"
    "port), 3 the port is missing, busy or no terminal, or the line failed, 4 send\n"
    "--answer got no answer. The monitor shows each frame's verdict and exits 0.";

std::string CommandList(CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

// Every command's help ends with the exit codes, after what PORT means for
// the commands that take one.
void AddFooter(CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        const std::string own = sub->get_footer();
        const std::string common =
            std::string(sub->get_option_no_throw("PORT") != nullptr ? kPortText : "") + kFooter;
        sub->footer(own.empty() ? common : own + "\n\n" + common);
        AddFooter(*sub);
    }
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "qel-uart: %s\nRun 'qel-uart --help' or 'qel-uart COMMAND --help'.\n",
                 message.c_str());
    return tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Look at a serial line frame by frame: list ports, watch and send frames,\n"
                 "check checksums, and try it all on a simulated device.",
                 "qel-uart"};
    app.footer(std::string(kPortText) + kFooter);
    // The version the tool was built with, and that of the library it loaded.
    app.set_version_flag("--version", std::string("qel-uart ") + QEL_UART_VERSION + " (library " +
                                          QelUart_Version(nullptr, nullptr, nullptr) + ")");
    app.require_subcommand(1);
    tool::AddPortsCommand(app);
    tool::AddMonitorCommand(app);
    tool::AddSendCommand(app);
    tool::AddChecksumCommand(app);
    tool::AddSimulateCommand(app);
    tool::AddDemoCommand(app);
    AddFooter(app);

    // CLI11 would call an unknown command an unexpected argument, or ask
    // for a subcommand; say which word is not a command.
    CLI::App* current = &app;
    for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
        const auto subs = current->get_subcommands([](CLI::App*) { return true; });
        if (subs.empty()) break;
        CLI::App* next = nullptr;
        for (CLI::App* sub : subs) {
            if (sub->check_name(argv[i])) next = sub;
        }
        if (next == nullptr) {
            const std::string where = current == &app ? "" : " for " + current->get_name();
            return UsageError("unknown command '" + std::string(argv[i]) + "'" + where +
                              " (commands: " + CommandList(*current) + ")");
        }
        current = next;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help
    } catch (const CLI::RequiredError& e) {
        if (argc == 1) {
            std::fputs(app.help().c_str(), stderr);
            return UsageError("no command given (commands: " + CommandList(app) + ")");
        }
        if (current != &app && !current->get_subcommands([](CLI::App*) { return true; }).empty() &&
            current->get_subcommands().empty()) {
            return UsageError(current->get_name() + " needs a command (commands: " +
                              CommandList(*current) + ")");
        }
        return UsageError(e.what());
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    } catch (const tool::Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "qel-uart: %s\n", failure.what());
        return failure.Code();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qel-uart: %s\n", e.what());
        return tool::kExitLine;
    }
    return tool::kExitOk;
}
