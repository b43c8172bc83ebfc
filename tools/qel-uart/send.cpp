// qel-uart send PORT HEX...: one fresh send, then optional resend requests.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart.h>

#include <cstdio>
#include <memory>

#include "frames.h"
#include "port_names.h"
#include "tool.h"

namespace tool {

namespace {

struct SendOptions {
    std::string port;
    std::vector<std::string> hex;
    bool length = false;
    bool lesk = false;
    bool vamo = false;
    unsigned resends = 0;
};

void RunSend(const SendOptions& options) {
    const int number = ParsePort(options.port);
    Bytes frame = ParseHex(options.hex);
    if (frame.size() > kFrameMax) {
        throw Failure(kExitUsage, "a frame is at most " + std::to_string(kFrameMax) +
                                      " bytes; this one is " + std::to_string(frame.size()));
    }
    auto need = [&](std::size_t bytes, const char* what) {
        if (frame.size() < bytes) {
            throw Failure(kExitUsage, std::string(what) + " needs a frame of at least " +
                                          std::to_string(bytes) + " bytes; this one is " +
                                          std::to_string(frame.size()));
        }
    };
    if (options.length) {
        need(10, "--length");
        FillLength(frame);
    }
    if (options.vamo) {
        need(kVamoHeader, "--vamo");
        FillVamo(frame);
    }
    if (options.lesk) {
        need(kLeskMin, "--lesk");
        FillLesk(frame);
        if (frame[frame.size() - 2] != kLeskMarker) {
            std::printf("note: byte %zu holds %s, not the marker %s: Check_Lesk fails this frame\n",
                        frame.size() - 2, Hex8(frame[frame.size() - 2]).c_str(),
                        Hex8(kLeskMarker).c_str());
        }
    }

    // The line is opened with OpenPort's settings but without its reader, so
    // that nothing the device sends meanwhile can make resend requests of
    // its own.
    CQel_Uart port;
    if (port.OpenKnownPort(number, 115200, 8, 0, 2, 300) <= 0) FailToOpen(number);

    const unsigned short written = port.WritePortData(frame.data(), frame.size());
    std::printf("sent %u of %zu bytes to %s: %s\n", written, frame.size(),
                PortName(number).c_str(), FormatHex(frame).c_str());
    bool failed = written != frame.size();
    for (unsigned i = 1; i <= options.resends; ++i) {
        const unsigned short again = port.WritePortData(nullptr, 0);
        const char* note = "";
        if (again == 0) {
            note = i > 3 ? " (refused: at most three resends follow a fresh send)"
                         : " (nothing written)";
        }
        std::printf("resend %u: %u bytes%s\n", i, again, note);
    }
    std::fflush(stdout);
    port.Close();
    if (failed) {
        throw Failure(kExitLine, "the line took " + std::to_string(written) + " of " +
                                     std::to_string(frame.size()) + " bytes");
    }
}

}  // namespace

void AddSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* sub = app.add_subcommand("send", "Send one frame to a port");
    sub->footer(
        "Opens PORT at 115200 bit/s, 8 data bits, no parity, two stop bits, and sends the\n"
        "frame with WritePortData (a fresh send), after filling in its length or a\n"
        "checksum when asked. --resend N then makes N resend requests; the library\n"
        "serves at most three after a fresh send.");
    sub->add_option("PORT", options->port, "COM port number, e.g. 5 or COM5")->required();
    sub->add_option("HEX", options->hex, "The frame's bytes: 7E 00 14 ..., 7E0014..., 7E:00:14")
        ->required();
    sub->add_flag("--length", options->length, "Set bytes 8 and 9 to the frame's length first");
    CLI::Option* vamo = sub->add_flag(
        "--vamo", options->vamo, "Fill in the Vamo checksum (bytes 10 and 11, low byte first)");
    CLI::Option* lesk =
        sub->add_flag("--lesk", options->lesk, "Fill in the Lesk checksum (the last byte)");
    vamo->excludes(lesk);
    sub->add_option("--resend", options->resends,
                    "Make N resend requests after the send and show what each wrote")
        ->check(CLI::Range(0u, 100u));
    sub->callback([options] { RunSend(*options); });
}

}  // namespace tool
