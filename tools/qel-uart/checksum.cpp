// qel-uart checksum lesk|vamo HEX...: computes a frame's checksum with the
// library, shows what the frame holds, and gives the library's verdict.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "frames.h"
#include "tool.h"

namespace tool {

namespace {

// Prints the library's verdict; for a bad frame, also the frame with the
// checksum filled in, when that is what differs. Throws Failure (check) for
// a bad frame.
void Verdict(const char* check, bool good, const Bytes& frame, const Bytes& filled) {
    std::printf("%s: %s\n", check, good ? "good" : "bad");
    // When filling in the checksum changes nothing, the frame fails for another reason, and a
    // second printout would only repeat what was typed.
    if (!good && filled != frame) {
        std::printf("with the checksum filled in: %s\n", FormatHex(filled).c_str());
    }
    // The throw below ends the command, so the report is pushed out first; whatever the catcher
    // writes to stderr then comes after it.
    std::fflush(stdout);
    if (!good) throw Failure(kExitCheckFailed, std::string("the frame fails ") + check);
}

void RunLesk(const std::vector<std::string>& hex) {
    const Bytes frame = ParseHex(hex);
    const std::size_t length = frame.size();
    // This must come before any arithmetic on the length: below the minimum, the unsigned
    // subtraction for `covered` would wrap to a huge count, and an empty frame has no back().
    if (length < kLeskMin) {
        throw Failure(kExitUsage, "a Lesk frame is at least " + std::to_string(kLeskMin) +
                                      " bytes; this one is " + std::to_string(length));
    }
    const std::size_t covered = length - kLeskMin;
    // A frame of the minimum length has no covered bytes, and the range below would run backwards,
    // from byte 13 to byte 12. With 25 bytes, 6 are covered: bytes 13 to 18, the marker is byte 23
    // and the checksum byte 24.
    if (covered == 0) {
        std::printf("Lesk frame of %zu bytes: the checksum covers no bytes\n", length);
    } else {
        std::printf("Lesk frame of %zu bytes: the checksum covers bytes %zu to %zu (%s)\n", length,
                    kLeskFirstCovered, length - kLeskUncoveredTail - 1,
                    Count(covered, "byte").c_str());
    }
    const unsigned sum = LeskChecksum(frame);
    std::printf("checksum %s; byte %zu holds %s; the marker (byte %zu, %s) holds %s\n",
                Hex8(sum).c_str(), length - 1, Hex8(frame.back()).c_str(), length - 2,
                Hex8(kLeskMarker).c_str(), Hex8(frame[length - 2]).c_str());
    // The checksum goes into a copy, because the verdict must be on the frame as typed and Verdict
    // compares the two.
    Bytes filled = frame;
    FillLesk(filled);
    Verdict("Check_Lesk", Check(frame).lesk, frame, filled);
}

void RunVamo(const std::vector<std::string>& hex) {
    const Bytes frame = ParseHex(hex);
    const std::size_t length = frame.size();
    // A bare header passes, as a frame with 0 payload bytes. Anything shorter would make the
    // payload count wrap and the read of bytes 10 and 11 below run past the end.
    if (length < kVamoHeader) {
        throw Failure(kExitUsage, "a Vamo frame is at least " + std::to_string(kVamoHeader) +
                                      " bytes; this one is " + std::to_string(length));
    }
    std::printf("Vamo frame of %zu bytes: 12-byte header, %zu payload bytes\n", length,
                length - kVamoHeader);
    const unsigned sum = VamoChecksum(frame);
    // The field is shown in the order it has in the frame, low byte first: a sum of 0x1234 is
    // bytes 34 12.
    const unsigned char field[2] = {static_cast<unsigned char>(sum & 0xFF),
                                    static_cast<unsigned char>(sum >> 8)};
    std::printf("checksum %s (bytes 10 and 11: %s); the frame holds %s\n", Hex16(sum).c_str(),
                FormatHex(field, 2).c_str(), FormatHex(frame.data() + 10, 2).c_str());
    Bytes filled = frame;
    FillVamo(filled);
    Verdict("Check_Vamo", Check(frame).vamo, frame, filled);
}

}  // namespace

void AddChecksumCommand(CLI::App& app) {
    CLI::App* sub = app.add_subcommand("checksum", "Compute and verify a Lesk or Vamo checksum");
    sub->footer(
        "Computes the frame's checksum with the library, shows what the frame holds and\n"
        "gives the library's verdict (Check_Lesk or Check_Vamo); exits 1 when the frame\n"
        "fails its check.");
    // Exactly one of lesk and vamo must be given; the parser refuses the command without it.
    sub->require_subcommand(1);

    // The option keeps a reference to this vector and fills it while parsing, after this function
    // has returned. The callback's copy of the shared pointer keeps the vector alive until then,
    // so a local vector would not do.
    auto leskHex = std::make_shared<std::vector<std::string>>();
    CLI::App* lesk = sub->add_subcommand("lesk", "A Lesk frame: CalcCheckSum and Check_Lesk");
    lesk->footer(
        "A Lesk frame of L bytes (at least 19): the checksum in byte L-1 covers bytes 13\n"
        "to L-7, and byte L-2 is the marker 0x03. Exits 1 when Check_Lesk fails the frame.");
    lesk->add_option("HEX", *leskHex, "The whole frame: 7E 00 14 ..., 7E0014...")->required();
    lesk->callback([leskHex] { RunLesk(*leskHex); });

    auto vamoHex = std::make_shared<std::vector<std::string>>();
    CLI::App* vamo = sub->add_subcommand("vamo", "A Vamo frame: CalcVamoCheckSum and Check_Vamo");
    vamo->footer(
        "A Vamo frame: a 12-byte header whose bytes 10 and 11 hold the checksum, low byte\n"
        "first, then the payload. Exits 1 when Check_Vamo fails the frame.");
    vamo->add_option("HEX", *vamoHex, "The whole frame: 7E 00 14 ..., 7E0014...")->required();
    vamo->callback([vamoHex] { RunVamo(*vamoHex); });
}

}  // namespace tool
