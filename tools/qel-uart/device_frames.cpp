#include "device_frames.h"

#include <algorithm>

#include "frames.h"
#include "line_frames.h"

namespace tool {

namespace {

// Bytes 0 to 9 of every device frame: start, kind, sequence number, a fixed
// device tag, and the length.
Bytes Head(unsigned char kind, unsigned sequence, std::size_t length) {
    Bytes frame(length, 0);
    frame[0] = kFrameStart;
    frame[1] = kind;
    frame[2] = static_cast<unsigned char>(sequence >> 8);
    frame[3] = static_cast<unsigned char>(sequence & 0xFF);
    frame[4] = 0x51;  // "QEL", the device's tag
    frame[5] = 0x45;
    frame[6] = 0x4C;
    frame[7] = 0x01;
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
    return frame;
}

// Random payload bytes, 0x7E as often as any other, as a real device's
// samples and counters are.
Bytes Reading(unsigned sequence, std::size_t count) {
    Bytes payload(count);
    for (std::size_t i = 0; i < count; ++i) {
        payload[i] = static_cast<unsigned char>(LineMix((static_cast<uint64_t>(sequence) << 16) + i));
    }
    return payload;
}

}  // namespace

Bytes DeviceRandomPayload(unsigned sequence, std::size_t count) { return Reading(sequence, count); }

std::string DeviceCheck(const Bytes& frame) {
    const std::size_t length = frame.size();
    bool lesk = false;
    if (length >= kLeskMin) {
        const std::size_t covered = length - kLeskMin;
        lesk = LineLeskSum(frame.data() + kLeskFirstCovered, covered) == frame.back() &&
               frame[length - 2] == kLeskMarker;
    }
    // Over a whole Vamo frame with a correct field the sum is all ones.
    const bool vamo = length >= kVamoHeader && LineVamoSum(frame.data(), length) == 0;
    return FormatVerdict(Classify(lesk, vamo, frame.data(), length));
}

Bytes DeviceVamoFrame(unsigned char kind, unsigned sequence, const Bytes& payload) {
    Bytes frame = Head(kind, sequence, kVamoHeader + payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + kVamoHeader);
    PutLineVamo(frame.data(), frame.size());
    return frame;
}

Bytes DeviceLeskFrame(unsigned sequence, const Bytes& covered) {
    const std::size_t length = kLeskMin + covered.size();
    Bytes frame = Head(kKindLesk, sequence, length);
    std::copy(covered.begin(), covered.end(), frame.begin() + kLeskFirstCovered);
    // Of the five bytes between the covered ones and the checksum, the last
    // is the marker.
    PutLineLesk(frame.data(), length);
    return frame;
}

Bytes DeviceVamoReading(unsigned sequence) {
    return DeviceVamoFrame(kKindVamo, sequence, Reading(sequence, 8 + (sequence % 3) * 2));
}

Bytes DeviceLeskReading(unsigned sequence) {
    return DeviceLeskFrame(sequence, Reading(sequence, 6 + (sequence % 3) * 2));
}

Bytes DeviceReading(unsigned sequence) {
    return sequence % 2 == 0 ? DeviceVamoReading(sequence) : DeviceLeskReading(sequence);
}

Bytes DeviceAnswer(unsigned sequence, const Bytes& received, bool resend) {
    auto byte = [&](std::size_t at) -> unsigned char {
        return at < received.size() ? received[at] : 0;
    };
    const Bytes payload = {static_cast<unsigned char>(received.size() >> 8),
                           static_cast<unsigned char>(received.size() & 0xFF),
                           byte(1),
                           byte(2),
                           byte(3),
                           static_cast<unsigned char>(resend ? 1 : 0)};
    return DeviceVamoFrame(kKindAnswer, sequence, payload);
}

void FrameSplitter::Add(const unsigned char* bytes, std::size_t count) {
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

bool FrameSplitter::Next(Bytes& piece, bool& isFrame) {
    if (buffer_.empty()) return false;
    std::size_t junk = 0;
    if (buffer_[0] != kFrameStart) {
        // Everything up to the next start byte makes no frame.
        junk = static_cast<std::size_t>(
            std::find(buffer_.begin(), buffer_.end(), kFrameStart) - buffer_.begin());
    } else if (buffer_.size() >= 10) {
        const std::size_t length = (static_cast<std::size_t>(buffer_[8]) << 8) | buffer_[9];
        if (length < kFrameMin || length > kFrameMax) {
            junk = static_cast<std::size_t>(
                std::find(buffer_.begin() + 1, buffer_.end(), kFrameStart) - buffer_.begin());
        } else if (buffer_.size() >= length) {
            piece.assign(buffer_.begin(), buffer_.begin() + length);
            buffer_.erase(buffer_.begin(), buffer_.begin() + length);
            isFrame = true;
            return true;
        } else {
            return false;
        }
    } else {
        return false;
    }
    piece.assign(buffer_.begin(), buffer_.begin() + junk);
    buffer_.erase(buffer_.begin(), buffer_.begin() + junk);
    isFrame = false;
    return true;
}

bool FrameSplitter::Flush(Bytes& piece) {
    if (buffer_.empty()) return false;
    piece.swap(buffer_);
    buffer_.clear();
    return true;
}

}  // namespace tool
