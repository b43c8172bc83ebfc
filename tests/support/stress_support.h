// Helpers of the stress and concurrency tests: frames that carry a sequence
// number and prove their own integrity, run lengths that scale with
// QEL_STRESS_SCALE, and counts of the process's descriptors and threads.
#ifndef QEL_UART_TESTS_STRESS_SUPPORT_H
#define QEL_UART_TESTS_STRESS_SUPPORT_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A frame of `length` bytes (12 to 1024) as the line carries it: 0x7E, a
// sequence number below 2^28 in bytes 1 to 4, the length in bytes 8 and 9,
// and every other byte derived from the sequence number and its position.
// Only its first byte is 0x7E: a chunk of the line that happens to begin with
// 0x7E inside a frame makes the assembler discard the frame so far, by the
// framing's rules, and these frames are meant to arrive whole every time. The
// length's low byte must not be 0x7E either (126, 382, 638, 894).
inline Bytes SeqFrame(uint32_t seq, size_t length) {
    Bytes frame(length);
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(seq * 31u + i * 7u + 1u);
        frame[i] = byte == 0x7E ? 0x7F : byte;
    }
    frame[0] = 0x7E;
    for (int k = 0; k < 4; ++k) {
        frame[static_cast<size_t>(1 + k)] =
            static_cast<unsigned char>(0x80u | ((seq >> (7 * (3 - k))) & 0x7Fu));
    }
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length);
    return frame;
}

// A frame length from 12 to 1024 picked by `n`, never one that SeqFrame
// cannot carry.
inline size_t FrameLength(long n) {
    size_t length = 12 + static_cast<size_t>(n % 1013);
    if ((length & 0xFF) == 0x7E) ++length;
    return length;
}

// The sequence number of a frame that SeqFrame made and that arrived intact;
// -1 for anything else.
inline long long SeqOf(const unsigned char* frame, size_t length) {
    if (length < 12 || length > 1024) return -1;
    uint32_t seq = 0;
    for (int k = 1; k <= 4; ++k) seq = (seq << 7) | (frame[k] & 0x7Fu);
    const Bytes expected = SeqFrame(seq, length);
    return std::equal(expected.begin(), expected.end(), frame) ? seq : -1;
}

// `base` scaled by QEL_STRESS_SCALE (default 1), at least `floor`.
inline long Scaled(long base, long floor = 1) {
    double scale = 1.0;
    if (const char* text = getenv("QEL_STRESS_SCALE"); text != nullptr && *text != '\0') {
        scale = atof(text);
    }
    return std::max(floor, static_cast<long>(static_cast<double>(base) * scale));
}

// Entries of a /proc directory of this process (open descriptors, threads).
inline int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }

// The process's resident memory in bytes, or -1.
inline long long ResidentBytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    long long size = 0, resident = -1;
    if (fscanf(statm, "%lld %lld", &size, &resident) != 2) resident = -1;
    fclose(statm);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}
inline int LiveThreads() { return CountEntries("/proc/self/task"); }

#endif  // QEL_UART_TESTS_STRESS_SUPPORT_H
