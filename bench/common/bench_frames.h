// The frames every benchmark sends: the line framing (0x7E, total length
// high byte first in bytes 8 and 9) with a sequence number in bytes 1 to 4,
// so that a receiver counts losses exactly, and a fixed filler that a
// receiver checks with one comparison.
//
// No byte but the first is ever 0x7E: a read that begins inside a frame then
// never looks like the start of one, so losses counted are the receiver's,
// not the framing's. bench/peers/pyserial_host.py builds the same frames.
#ifndef QEL_UART_BENCH_FRAMES_H
#define QEL_UART_BENCH_FRAMES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace qel_bench {

constexpr unsigned char kStart = 0x7E;
constexpr size_t kMinFrame = 12;
constexpr size_t kMaxFrame = 1024;

// Frame lengths of the end-to-end runs, sent in turn: mostly short frames,
// and the longest the reader takes in one pass. None has 0x7E as its low
// length byte.
constexpr size_t kMix[] = {12, 20, 64, 128, 256, 1024};
constexpr size_t kMixCount = sizeof kMix / sizeof kMix[0];

inline size_t MixLength(uint32_t seq) { return kMix[seq % kMixCount]; }

// Filler byte at offset i: 0x20 to 0x7D.
inline unsigned char Filler(size_t i) { return static_cast<unsigned char>(0x20 + (i * 7) % 94); }

// The sequence number as four base-64 digits, low digit first, each 0x20 to
// 0x5F; so it wraps after 2^24 frames.
inline void PutSeq(unsigned char* frame, uint32_t seq) {
    for (int d = 0; d < 4; ++d) frame[1 + d] = static_cast<unsigned char>(0x20 + ((seq >> (6 * d)) & 0x3F));
}

inline uint32_t GetSeq(const unsigned char* frame) {
    uint32_t seq = 0;
    for (int d = 3; d >= 0; --d) seq = (seq << 6) | ((frame[1 + d] - 0x20u) & 0x3Fu);
    return seq;
}

// Writes frame `seq` of `length` bytes (12 to 1024).
inline void MakeFrame(unsigned char* frame, uint32_t seq, size_t length) {
    for (size_t i = 0; i < length; ++i) frame[i] = Filler(i);
    frame[0] = kStart;
    PutSeq(frame, seq);
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
}

// The filler of every frame, for the receivers' check.
struct FillerTable {
    FillerTable() {
        for (size_t i = 0; i < kMaxFrame; ++i) bytes[i] = Filler(i);
    }
    unsigned char bytes[kMaxFrame];
};

// True when the frame is intact: its declared length is `length`, and bytes
// 5 to 7 and 10 onwards hold the filler.
inline bool FrameIntact(const FillerTable& filler, const unsigned char* frame, size_t length) {
    if (length < kMinFrame || length > kMaxFrame || frame[0] != kStart) return false;
    if (((static_cast<size_t>(frame[8]) << 8) | frame[9]) != length) return false;
    return memcmp(frame + 5, filler.bytes + 5, 3) == 0 &&
           memcmp(frame + 10, filler.bytes + 10, length - 10) == 0;
}

}  // namespace qel_bench

#endif  // QEL_UART_BENCH_FRAMES_H
