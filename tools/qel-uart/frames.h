// The host's view of a frame, through the library's checksum operations:
// filling in the length field and the checksums, and the check verdicts.
#ifndef QEL_UART_TOOL_FRAMES_H
#define QEL_UART_TOOL_FRAMES_H

#include <string>

#include "hex.h"

namespace tool {

// The line framing: start byte, length field in bytes 8 and 9 (high first).
constexpr unsigned char kFrameStart = 0x7E;
constexpr std::size_t kFrameMin = 12;
constexpr std::size_t kFrameMax = 1024;  // the most the library sends or completes
// A Lesk frame of L bytes: its checksum covers bytes 13 to L-7 and sits in
// byte L-1; byte L-2 holds the marker.
constexpr std::size_t kLeskMin = 19;
constexpr std::size_t kLeskFirstCovered = 13;
constexpr std::size_t kLeskUncoveredTail = 6;
constexpr unsigned char kLeskMarker = 0x03;
// A Vamo frame: a 12-byte header whose bytes 10 and 11 hold the checksum,
// low byte first, then the payload.
constexpr std::size_t kVamoHeader = 12;

// Sets bytes 8 and 9 to the frame's length. Needs at least 10 bytes.
void FillLength(Bytes& frame);
// Sets the Lesk checksum byte (the last byte) with CalcCheckSum. Needs 19 bytes.
void FillLesk(Bytes& frame);
// Sets the Vamo checksum field with CalcVamoCheckSum over the frame with the
// field zeroed, taking everything behind the header as payload. Needs 12 bytes.
void FillVamo(Bytes& frame);

// CalcCheckSum over a Lesk frame's covered bytes, and the checksum that the
// Vamo field must hold; both through the library.
unsigned LeskChecksum(const Bytes& frame);
unsigned VamoChecksum(const Bytes& frame);

// The library's verdicts on a frame: Check_Lesk over its whole length and
// Check_Vamo with the bytes behind the 12-byte header as payload.
struct Verdicts {
    bool lesk;
    bool vamo;
};
Verdicts Check(const unsigned char* frame, std::size_t length);
inline Verdicts Check(const Bytes& frame) { return Check(frame.data(), frame.size()); }

// The verdict of the check a frame carries. A frame does not say which
// format it is, so: a frame that passes one check is of that format; one that
// passes both is shown with both; one that passes neither is a bad Vamo frame
// when it cannot be a Lesk frame (under 19 bytes, or no marker 0x03 in byte
// L-2), and otherwise either one, which cannot be told apart.
struct Verdict {
    const char* check;  // "lesk", "vamo", "lesk+vamo" (both pass) or "lesk|vamo" (cannot tell)
    bool good;
};
Verdict Classify(const unsigned char* frame, std::size_t length);
// The same rule over verdicts already made (the simulated device's own).
Verdict Classify(bool lesk, bool vamo, const unsigned char* frame, std::size_t length);
// "vamo=good", "lesk=good", "lesk+vamo=good", "vamo=bad", "lesk|vamo=bad".
std::string FormatVerdict(const Verdict& verdict);

// What a host asks to be filled in before a frame goes out.
struct Fill {
    bool length = false;
    bool lesk = false;
    bool vamo = false;
};
// The frame with its length and checksum filled in as asked. Throws Failure
// (usage) for a frame over 1024 bytes or too short for what is asked. A Lesk
// frame whose byte L-2 is not the marker gets a note in `note`.
Bytes Prepare(Bytes frame, const Fill& fill, std::string* note);

}  // namespace tool

#endif  // QEL_UART_TOOL_FRAMES_H
