// What the network line tests send: random data dense in 0xFF, every byte
// value, and what a server may put between the data bytes on a Telnet line.
#ifndef QEL_UART_TESTS_NET_STREAMS_H
#define QEL_UART_TESTS_NET_STREAMS_H

#include <random>

#include "line_frames.h"
#include "telnet_reference.h"

// A value of four bytes as the baud rate command carries it, big-endian.
inline Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// `n` random bytes, about `ffPercent` in a hundred of them 0xFF.
inline Bytes RandomBytes(size_t n, uint32_t seed, unsigned ffPercent = 10) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = random() % 100 < ffPercent ? 0xFF : static_cast<uint8_t>(random());
    }
    return bytes;
}

// Every byte value four times, up and down.
inline Bytes AllByteValues() {
    Bytes bytes;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<uint8_t>(round % 2 ? 255 - b : b));
    }
    return bytes;
}

// One thing a server may put between two data bytes on a Telnet line:
// notifications, answers nobody asked for, negotiations of options the
// client takes and of ones it does not, commands that carry nothing,
// subnegotiations of other options, and a signature longer than any answer
// (an answer's value has its own length: an answer longer than that ends
// after its value, and the rest is data); many hold bytes that would begin
// a frame if they were data.
inline Bytes ServerAside(std::mt19937& random) {
    using namespace telnet_ref;
    const Bytes frameLike = {0x7E, 0, 0, 0, 1, 0xFF, 0x7E, 0, 0, 12, 0xFF, 0x7E};
    switch (random() % 9) {
    case 0: return ComPort(107, {static_cast<uint8_t>(random())});  // NOTIFY-MODEMSTATE
    case 1: return ComPort(106, {static_cast<uint8_t>(random())});  // NOTIFY-LINESTATE
    case 2: return ComPort(101, {0, 1, 0xC2, 0});                   // an unasked answer
    case 3: return Negotiation(random() % 2 ? kWill : kDo, random() % 2 ? 0 : 3);
    case 4: return Negotiation(random() % 2 ? kWill : kDo, static_cast<uint8_t>(random()));
    case 5: return {kIac, static_cast<uint8_t>(241 + random() % 9)};  // NOP, GA, break...
    case 6: return Subnegotiation(static_cast<uint8_t>(random()), frameLike);
    case 7: return ComPort(100, Cat({frameLike, frameLike, frameLike}));  // a signature
    default: return {kIac, kSe};
    }
}

// `data` as a Telnet server sends it with asides between its bytes, one
// every `gap` data bytes or fewer.
inline Bytes WithAsides(const Bytes& data, std::mt19937& random, unsigned gap = 40) {
    Bytes wire;
    size_t at = 0;
    while (at < data.size()) {
        // Escaped in place: GCC 12 at -O3 takes the copies of a temporary
        // part for a free of a pointer into the middle of a block.
        const size_t n = std::min<size_t>(data.size() - at, random() % gap);
        for (const size_t end = at + n; at < end; ++at) {
            wire.push_back(data[at]);
            if (data[at] == telnet_ref::kIac) wire.push_back(telnet_ref::kIac);
        }
        const Bytes aside = ServerAside(random);
        wire.insert(wire.end(), aside.begin(), aside.end());
    }
    return wire;
}

#endif  // QEL_UART_TESTS_NET_STREAMS_H
