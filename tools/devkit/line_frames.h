// Frames as devices send them, for the tests, the benchmarks and the
// simulated device: the line framing (0x7E, then the total length, high byte
// first, in bytes 8 and 9), a sequence number in bytes 1 to 4, high byte
// first, and every other byte random, 0x7E included, as real payloads are.
// The random bytes follow from the sequence number and a seed, so a receiver
// checks a frame by building it again.
//
// Plain C++ without the platform, so that the Windows test builds use it too.
#ifndef QEL_DEVKIT_LINE_FRAMES_H
#define QEL_DEVKIT_LINE_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kLineStart = 0x7E;
constexpr size_t kLineFrameMin = 12;
constexpr size_t kLineFrameMax = 1024;

// One step of splitmix64: a well-mixed 64-bit value from a counter.
inline uint64_t LineMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes frame `seq` of `length` bytes into `frame`, with `declared` in its
// length field (normally `length`; a test of a wrong length passes another).
// Frames shorter than 10 bytes have no length field, shorter than 5 no
// complete sequence number.
inline void PutLineFrame(unsigned char* frame, size_t length, uint32_t seq, uint32_t seed,
                         size_t declared) {
    // Each frame's words come from a key of its own, so that frames with
    // neighbouring numbers do not share bytes.
    const uint64_t key = LineMix((static_cast<uint64_t>(seed) << 32) | seq);
    for (size_t i = 0; i < length; i += 8) {
        const uint64_t word = LineMix(key + i);
        for (size_t k = 0; k < 8 && i + k < length; ++k) {
            frame[i + k] = static_cast<unsigned char>(word >> (8 * k));
        }
    }
    frame[0] = kLineStart;
    for (size_t k = 0; k < 4 && 1 + k < length; ++k) {
        frame[1 + k] = static_cast<unsigned char>(seq >> (8 * (3 - k)));
    }
    if (length >= 10) {
        frame[8] = static_cast<unsigned char>(declared >> 8);
        frame[9] = static_cast<unsigned char>(declared);
    }
}

inline Bytes LineFrame(size_t length, uint32_t seq = 0, uint32_t seed = 0) {
    Bytes frame(length);
    if (length > 0) PutLineFrame(frame.data(), length, seq, seed, length);
    return frame;
}

// A frame whose length field says `declared` instead of its real length.
inline Bytes LineFrameDeclaring(size_t length, size_t declared, uint32_t seq = 0,
                                uint32_t seed = 0) {
    Bytes frame(length);
    if (length > 0) PutLineFrame(frame.data(), length, seq, seed, declared);
    return frame;
}

// The sequence number in bytes 1 to 4, unchecked.
inline uint32_t LineFrameNumber(const unsigned char* frame) {
    uint32_t seq = 0;
    for (int k = 1; k <= 4; ++k) seq = (seq << 8) | frame[k];
    return seq;
}

// The sequence number of a frame that LineFrame made with `seed` and that
// arrived intact; -1 for anything else.
inline long long LineFrameSeq(const unsigned char* frame, size_t length, uint32_t seed = 0) {
    if (length < kLineFrameMin || length > kLineFrameMax || frame[0] != kLineStart) return -1;
    const uint32_t seq = LineFrameNumber(frame);
    unsigned char expected[kLineFrameMax];
    PutLineFrame(expected, length, seq, seed, length);
    return std::memcmp(expected, frame, length) == 0 ? static_cast<long long>(seq) : -1;
}

inline long long LineFrameSeq(const Bytes& frame, uint32_t seed = 0) {
    return LineFrameSeq(frame.data(), frame.size(), seed);
}

// CRC-32 (the one of zlib, so that Python's zlib.crc32 gives the same) of
// `n` bytes: what the benchmarks' hosts record of each frame, for the device's
// record to tell intact frames from corrupted ones.
inline uint32_t LineCrc32(const unsigned char* bytes, size_t n) {
    static const struct Table {
        Table() {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                entries[i] = c;
            }
        }
        uint32_t entries[256];
    } table;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The two checksums a frame may carry, computed here and not through the
// library, so that the library's checks of these frames are a cross-check.
//
// Lesk (frames of 19 bytes or more): bytes 13 to L-7 are covered, byte L-2
// is the marker 0x03, byte L-1 is 0x32 less the sum of the covered bytes,
// modulo 256.
constexpr size_t kLineLeskMin = 19;
constexpr size_t kLineLeskFirstCovered = 13;
constexpr unsigned char kLineLeskMarker = 0x03;

inline unsigned char LineLeskSum(const unsigned char* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<unsigned char>((0x32u - sum) & 0xFFu);
}

// Vamo: the Internet checksum (the complement of the one's-complement sum of
// 16-bit words taken low byte first; an odd last byte is a word of its own)
// over the whole frame; the frame carries it in bytes 10 and 11, low byte
// first, and then sums to 0.
constexpr size_t kLineVamoHeader = 12;

inline unsigned LineVamoSum(const unsigned char* bytes, size_t count) {
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
    if (count % 2 != 0) sum += bytes[count - 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<unsigned>(~sum & 0xFFFF);
}

// Fill in a frame's checksum over what it holds now; the frame must be long
// enough for its format (12 bytes for Vamo, 19 for Lesk).
inline void PutLineVamo(unsigned char* frame, size_t length) {
    frame[10] = 0;
    frame[11] = 0;
    const unsigned sum = LineVamoSum(frame, length);
    frame[10] = static_cast<unsigned char>(sum & 0xFF);
    frame[11] = static_cast<unsigned char>(sum >> 8);
}

inline void PutLineLesk(unsigned char* frame, size_t length) {
    frame[length - 2] = kLineLeskMarker;
    frame[length - 1] = LineLeskSum(frame + kLineLeskFirstCovered, length - kLineLeskMin);
}

// A frame length from 12 to 1024 picked by `n`.
inline size_t LineFrameLength(uint64_t n) {
    return kLineFrameMin + static_cast<size_t>(LineMix(n) % (kLineFrameMax - kLineFrameMin + 1));
}

// The offsets of the body bytes (not the start byte) that are 0x7E.
inline std::vector<size_t> StartBytesInBody(const Bytes& frame) {
    std::vector<size_t> at;
    for (size_t i = 1; i < frame.size(); ++i) {
        if (frame[i] == kLineStart) at.push_back(i);
    }
    return at;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Head(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

inline Bytes Tail(const Bytes& bytes, size_t from) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

// The framing of a host that reads a byte stream: bytes accumulate as they
// are read, frames are cut from the front, and a byte that cannot begin a
// frame is skipped up to the next 0x7E. The benchmarks' peers frame with it.
class StreamFramer {
public:
    // Takes `n` bytes (at most 4096) and calls `frame(bytes, length)` for
    // every frame they complete.
    template <typename OnFrame>
    void Feed(const unsigned char* bytes, size_t n, OnFrame&& frame) {
        if (held_ + n > sizeof store_) held_ = 0;  // only without framing at all
        std::memcpy(store_ + held_, bytes, n);
        held_ += n;
        size_t at = 0;
        while (held_ - at >= 10) {
            const unsigned char* p = store_ + at;
            if (p[0] != kLineStart) {
                const void* next = std::memchr(p + 1, kLineStart, held_ - at - 1);
                at = next ? static_cast<size_t>(static_cast<const unsigned char*>(next) - store_)
                          : held_;
                continue;
            }
            const size_t length = (static_cast<size_t>(p[8]) << 8) | p[9];
            if (length < kLineFrameMin || length > kLineFrameMax) {
                ++at;
                continue;
            }
            if (held_ - at < length) break;
            frame(p, length);
            at += length;
        }
        std::memmove(store_, store_ + at, held_ - at);
        held_ -= at;
    }

private:
    unsigned char store_[kLineFrameMax + 4096];
    size_t held_ = 0;
};

#endif  // QEL_DEVKIT_LINE_FRAMES_H
