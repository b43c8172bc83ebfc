/*
 * Fills in and checks the bytes of a frame, leaving the checksum arithmetic to the library.
 * Prepare takes a frame by value, runs the Fill steps asked for on that copy and returns it. In
 * the other direction Check collects the library's two verdicts, Classify reduces them to one
 * label and FormatVerdict prints it.
 */
#include "frames.h"

#include <qel_uart/qel_uart_ext.h>

#include "tool.h"

namespace tool {

void FillLength(Bytes& frame) {
    const std::size_t length = frame.size();
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
}

// The covered bytes 13 to L-7 number L-19, so 25 bytes cover six (13 to 18) and 19 bytes cover
// none. Under 19 the unsigned subtraction wraps, so the size must be checked first, as Prepare
// does.
unsigned LeskChecksum(const Bytes& frame) {
    const int covered = static_cast<int>(frame.size() - kLeskMin);
    return QelUart_LeskChecksum(frame.data() + kLeskFirstCovered, covered);
}

void FillLesk(Bytes& frame) { frame.back() = static_cast<unsigned char>(LeskChecksum(frame)); }

unsigned VamoChecksum(const Bytes& frame) {
    Bytes copy = frame;
    // Zeroing the field in a copy makes the sum independent of what the field held and leaves the
    // caller's frame alone.
    copy[10] = 0;
    copy[11] = 0;
    const int payload = static_cast<int>(frame.size() - kVamoHeader);
    return QelUart_VamoChecksum(copy.data(), copy.data() + kVamoHeader, payload);
}

void FillVamo(Bytes& frame) {
    const unsigned sum = VamoChecksum(frame);
    // Low byte first, unlike the length field: 0x1C6A is stored as 6A, 1C.
    frame[10] = static_cast<unsigned char>(sum & 0xFF);
    frame[11] = static_cast<unsigned char>(sum >> 8);
}

Verdicts Check(const unsigned char* frame, std::size_t length) {
    Verdicts verdicts{false, false};
    verdicts.lesk = QelUart_CheckLesk(frame, static_cast<int>(length)) == 1;
    // Without this test a shorter frame would wrap the payload length; it keeps vamo false
    // instead.
    if (length >= kVamoHeader) {
        verdicts.vamo = QelUart_CheckVamo(frame, static_cast<int>(length - kVamoHeader)) == 1;
    }
    return verdicts;
}

Verdict Classify(const unsigned char* frame, std::size_t length) {
    const Verdicts both = Check(frame, length);
    return Classify(both.lesk, both.vamo, frame, length);
}

Verdict Classify(bool lesk, bool vamo, const unsigned char* frame, std::size_t length) {
    if (lesk && vamo) return {"lesk+vamo", true};
    if (lesk) return {"lesk", true};
    if (vamo) return {"vamo", true};
    // The length test comes first because it guards the index. A failing 18-byte frame is "vamo";
    // a failing 19-byte one with 0x03 in byte 17 is "lesk|vamo".
    const bool mayBeLesk = length >= kLeskMin && frame[length - 2] == kLeskMarker;
    return {mayBeLesk ? "lesk|vamo" : "vamo", false};
}

std::string FormatVerdict(const Verdict& verdict) {
    return std::string(verdict.check) + (verdict.good ? "=good" : "=bad");
}

Bytes Prepare(Bytes frame, const Fill& fill, std::string* note) {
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
    // The length goes in before the checksums, since the Vamo sum also covers bytes 8 and 9.
    if (fill.length) {
        need(10, "--length");
        FillLength(frame);
    }
    if (fill.vamo) {
        need(kVamoHeader, "--vamo");
        FillVamo(frame);
    }
    if (fill.lesk) {
        need(kLeskMin, "--lesk");
        FillLesk(frame);
        if (frame[frame.size() - 2] != kLeskMarker && note != nullptr) {
            *note = "byte " + std::to_string(frame.size() - 2) + " holds " +
                    Hex8(frame[frame.size() - 2]) + ", not the marker " + Hex8(kLeskMarker) +
                    ": Check_Lesk fails this frame";
        }
    }
    return frame;
}

}  // namespace tool
