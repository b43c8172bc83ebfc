// qel-uart send PORT HEX...: one fresh send, then optional resend requests.
#include <CLI/CLI.hpp>
#include <qel_uart/qel_uart_ext.h>

#include <cstdio>
#include <memory>

#include "frames.h"
#include "json.h"
#include "options.h"
#include "port_names.h"
#include "receive.h"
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
    bool answer = false;
    double wait = 1.0;
    bool json = false;
};

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void RunSend(const SendOptions& options) {
    const Port port = ParsePort(options.port);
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
        if (frame[frame.size() - 2] != kLeskMarker && !options.json) {
            std::printf("note: byte %zu holds %s, not the marker %s: Check_Lesk fails this frame\n",
                        frame.size() - 2, Hex8(frame[frame.size() - 2]).c_str(),
                        Hex8(kLeskMarker).c_str());
        }
    }

    // Without --answer the line is opened with OpenPort's settings but
    // without its reader, so that nothing the device sends meanwhile can make
    // resend requests of its own. With --answer the reader runs, to receive
    // the answers.
    CQel_Uart object;
    OpenLine(object, port, options.answer);

    const unsigned short written = qel_uart::WritePortData(object, frame.data(), frame.size());
    if (options.json) {
        Print(JsonLine()
                  .Text("event", "sent")
                  .Text("port", port.name)
                  .Number("written", written)
                  .Number("length", static_cast<long long>(frame.size()))
                  .Text("hex", FormatHex(frame))
                  .Str());
    } else {
        Print("sent " + std::to_string(written) + " of " + std::to_string(frame.size()) +
              " bytes to " + port.name + ": " + FormatHex(frame));
    }
    const bool failed = written != frame.size();
    for (unsigned i = 1; i <= options.resends; ++i) {
        const unsigned short again = qel_uart::WritePortData(object, nullptr, 0);
        const char* note = "";
        if (again == 0) {
            note = i > 3 ? " (refused: at most three resends follow a fresh send)"
                         : " (nothing written)";
        }
        if (options.json) {
            Print(JsonLine().Text("event", "resend").Number("n", i).Number("written", again).Str());
        } else {
            Print("resend " + std::to_string(i) + ": " + std::to_string(again) + " bytes" + note);
        }
    }

    unsigned long answers = 0;
    if (options.answer && !failed) {
        // Every frame that comes within --wait of the send or of the answer
        // before it.
        const unsigned long waitMs = static_cast<unsigned long>(options.wait * 1000.0 + 0.5);
        unsigned char buffer[kReadBuffer];
        while (const unsigned short length = NextFrame(object, buffer, waitMs)) {
            ++answers;
            Print(FrameLine(port.name, buffer, length, options.json, "answer"));
        }
        object.ClosePort();
    }
    object.Close();
    if (failed) {
        throw Failure(kExitLine, "the line took " + std::to_string(written) + " of " +
                                     std::to_string(frame.size()) + " bytes");
    }
    if (options.answer && answers == 0) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", options.wait);
        throw Failure(kExitNoAnswer,
                      "no answer from " + port.Label() + " within " + waited + " s");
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
        "serves at most three after a fresh send. --answer then prints every frame the\n"
        "device sends until none has come for --wait seconds, and exits 4 when none came.");
    sub->add_option("PORT", options->port,
                    "COM port number (5 or COM5) or device path (/dev/ttyUSB0)")
        ->required();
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
    CLI::Option* answer = sub->add_flag(
        "--answer", options->answer,
        "Then print the device's answer frames (the reader runs while it waits)");
    sub->add_option("--wait", options->wait,
                    "With --answer: wait this long for each answer (default 1)")
        ->check(Seconds(false))
        ->needs(answer);
    sub->add_flag("--json", options->json, "One JSON object a line: the send, each resend, each answer");
    sub->callback([options] { RunSend(*options); });
}

}  // namespace tool
