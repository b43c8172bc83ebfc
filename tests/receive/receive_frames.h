// Frames for the receive tests, in plain C++ so that the line tests that use
// them stay portable.
//
// The assembler tests only the first byte of each chunk for the start byte,
// and a chunk that begins with it discards a partial frame. On a real line a
// read may end anywhere, so frames whose inner bytes held 0x7E could be cut
// apart by chance; these frames never carry it past byte 0.
#ifndef QEL_UART_TESTS_RECEIVE_FRAMES_H
#define QEL_UART_TESTS_RECEIVE_FRAMES_H

#include <cstddef>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A frame of `length` bytes (12 or more; no length whose low byte is 0x7E)
// that carries `number` (below 10000) in bytes 10 and 11.
inline Bytes NumberedFrame(size_t length, unsigned number) {
    Bytes frame(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(number * 13 + i * 7 + 1);
        frame[i] = b == 0x7E ? 0x7D : b;
    }
    frame[0] = 0x7E;
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
    frame[10] = static_cast<unsigned char>(number / 100);
    frame[11] = static_cast<unsigned char>(number % 100);
    return frame;
}

inline unsigned FrameNumber(const unsigned char* frame) {
    return static_cast<unsigned>(frame[10]) * 100 + frame[11];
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

#endif  // QEL_UART_TESTS_RECEIVE_FRAMES_H
