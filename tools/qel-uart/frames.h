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
// "lesk=good vamo=bad".
std::string FormatVerdicts(const Verdicts& verdicts);

}  // namespace tool

#endif  // QEL_UART_TOOL_FRAMES_H
