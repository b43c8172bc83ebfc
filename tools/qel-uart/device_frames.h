// The frames of the simulated device. The device computes its checksums
// itself (line_frames.h), not through the library, so that the library's
// verdicts on the device's frames are a real cross-check.
#ifndef QEL_UART_TOOL_DEVICE_FRAMES_H
#define QEL_UART_TOOL_DEVICE_FRAMES_H

#include <string>

#include "hex.h"

namespace tool {

// Byte 1 of each device frame says what it is.
constexpr unsigned char kKindVamo = 'V';    // a Vamo reading
constexpr unsigned char kKindLesk = 'L';    // a Lesk reading
constexpr unsigned char kKindAnswer = 'A';  // the answer to a frame from the host

// A Vamo frame with `payload` bytes behind the header and its checksum filled in.
Bytes DeviceRandomPayload(unsigned sequence, std::size_t count);
Bytes DeviceVamoFrame(unsigned char kind, unsigned sequence, const Bytes& payload);
// A Lesk frame whose checksum covers `covered`, with its marker and checksum.
Bytes DeviceLeskFrame(unsigned sequence, const Bytes& covered);
// The device's readings, of lengths that vary a little with the sequence
// number, with random payloads; DeviceReading alternates the two formats.
Bytes DeviceVamoReading(unsigned sequence);
Bytes DeviceLeskReading(unsigned sequence);
Bytes DeviceReading(unsigned sequence);
// The answer to `received`: a Vamo frame naming its length, its first bytes
// and whether it repeated the frame before.
Bytes DeviceAnswer(unsigned sequence, const Bytes& received, bool resend);

// The device's own verdict on a frame from the host, "vamo=good", by the
// same rules as the library's checks, shown as the monitor shows its own.
std::string DeviceCheck(const Bytes& frame);

// The device's frame reader for what the host sends: splits a byte stream
// into frames (start byte, length 12 to 1024 in bytes 8 and 9) and runs of
// bytes that make no frame.
class FrameSplitter {
public:
    // Appends bytes. Then Next gives what is complete, one piece at a time.
    void Add(const unsigned char* bytes, std::size_t count);
    // true with a frame or junk in `piece` (`isFrame` says which); false when
    // what is left is the beginning of a frame that has not all come yet.
    bool Next(Bytes& piece, bool& isFrame);
    // Gives up on an incomplete beginning (the host stopped sending): it
    // becomes junk. false when nothing was pending.
    bool Flush(Bytes& piece);
    bool Pending() const { return !buffer_.empty(); }

private:
    Bytes buffer_;
};

}  // namespace tool

#endif  // QEL_UART_TOOL_DEVICE_FRAMES_H
