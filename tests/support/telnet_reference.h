// A Telnet decoder of the tests' own, written apart from the library's codec
// and as plainly as possible: it takes a whole stream at once and gives back
// its data and its commands. The fuzz target holds the library's decoder,
// fed in pieces, against it; the tests' servers read what the client sent
// with it. Also the byte sequences a server writes (escaped data, a
// negotiation, a subnegotiation).
//
// The stream's rules: IAC IAC is one data byte 0xFF; IAC DO, DONT, WILL or
// WONT takes the next byte, whatever it is, as its option; IAC SB begins a
// subnegotiation that runs to IAC SE, in which IAC IAC is one 0xFF: its
// first byte (so undone) is the option, the rest the payload, and one that
// ends before its option byte is no subnegotiation. IAC followed by any
// other byte (SE outside a subnegotiation included) is a command that carries
// nothing and is taken out.
//
// A subnegotiation that does not end with IAC SE is broken: it is dropped,
// counted, and the bytes it took (from its IAC SB on) are counted. It breaks
// at an IAC followed by anything but IAC or SE (the IAC and that byte are
// the command they are); when it is a serial port control answer (number
// 101 to 112) whose value (four bytes for 101, none for 108 and 109, one
// for the others) has all come, at the next byte that is not IAC SE, which
// is data; and when a payload byte brings the bytes it took to `most`.
#ifndef QEL_UART_TESTS_TELNET_REFERENCE_H
#define QEL_UART_TESTS_TELNET_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <vector>

#include "line_frames.h"

namespace telnet_ref {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240, kNop = 241;
constexpr uint8_t kComPort = 44;

// A negotiation (payload empty) or a complete subnegotiation (command kSb).
struct Event {
    uint8_t command;
    uint8_t option;
    Bytes payload;       // the first `kept` bytes of a subnegotiation's payload
    bool truncated;      // the payload was longer than `kept`

    bool operator==(const Event& o) const {
        return command == o.command && option == o.option && payload == o.payload &&
               truncated == o.truncated;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Event& e) {
    out << (e.command == kSb ? "SB" : e.command == kDo ? "DO" : e.command == kDont ? "DONT"
            : e.command == kWill ? "WILL" : e.command == kWont ? "WONT" : "?")
        << " " << int{e.option};
    if (e.command == kSb) {
        out << " [";
        for (unsigned char b : e.payload) out << " " << int{b};
        out << " ]" << (e.truncated ? " truncated" : "");
    }
    return out;
}

struct Decoded {
    Bytes data;
    std::vector<Event> events;
    // A subnegotiation or command still open where the stream ends.
    bool unfinished = false;
    // Broken subnegotiations, and the bytes they took.
    size_t broken = 0;
    size_t brokenBytes = 0;
};

inline bool IsNegotiation(uint8_t b) { return b >= kWill && b <= kDont; }

// A subnegotiation's byte, IAC IAC undone: its option, then its payload.
inline void Keep(Event& sub, bool& haveOption, uint8_t b, size_t kept) {
    if (!haveOption) {
        sub.option = b;
        haveOption = true;
    } else if (sub.payload.size() < kept) {
        sub.payload.push_back(b);
    } else {
        sub.truncated = true;
    }
}

// Whether `sub` is a serial port control answer with all of its value.
inline bool AnswerWhole(const Event& sub, bool haveOption) {
    if (!haveOption || sub.option != kComPort || sub.payload.empty()) return false;
    const uint8_t number = sub.payload[0];
    if (number < 101 || number > 112) return false;
    const size_t value = number == 101 ? 4 : number == 108 || number == 109 ? 0 : 1;
    return sub.payload.size() == value + 1;
}

// Decodes the whole of `in`, keeping up to `kept` bytes of each
// subnegotiation's payload, and breaking one at `most` bytes.
inline Decoded Decode(const uint8_t* in, size_t length, size_t kept = SIZE_MAX,
                      size_t most = SIZE_MAX) {
    enum State { kData, kCommand, kOption, kSub, kSubIac };
    Decoded out;
    State state = kData;
    Event pending{};
    bool haveOption = false;
    size_t taken = 0;  // bytes of the subnegotiation so far
    auto breakSub = [&](size_t bytes) {
        ++out.broken;
        out.brokenBytes += bytes;
        state = kData;
    };
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = in[i];
        switch (state) {
        case kData:
            if (b == kIac) {
                state = kCommand;
            } else {
                out.data.push_back(b);
            }
            break;
        case kCommand:
            if (b == kIac) {
                out.data.push_back(kIac);
                state = kData;
            } else if (IsNegotiation(b)) {
                pending = Event{b, 0, {}, false};
                state = kOption;
            } else if (b == kSb) {
                pending = Event{kSb, 0, {}, false};
                haveOption = false;
                taken = 2;
                state = kSub;
            } else {
                state = kData;  // a command that carries nothing
            }
            break;
        case kOption:
            pending.option = b;
            out.events.push_back(pending);
            state = kData;
            break;
        case kSub:
            if (b != kIac && AnswerWhole(pending, haveOption)) {
                breakSub(taken);
                out.data.push_back(b);
            } else if (b == kIac) {
                ++taken;
                state = kSubIac;
            } else {
                ++taken;
                Keep(pending, haveOption, b, kept);
                if (taken >= most) breakSub(taken);
            }
            break;
        case kSubIac:
            if (b == kSe) {
                if (haveOption) out.events.push_back(pending);
                state = kData;
            } else if (b == kIac && AnswerWhole(pending, haveOption)) {
                breakSub(taken - 1);
                out.data.push_back(kIac);
            } else if (b == kIac) {
                ++taken;
                Keep(pending, haveOption, kIac, kept);
                state = kSub;
                if (taken >= most) breakSub(taken);
            } else {
                // IAC and another command inside the payload: the
                // subnegotiation is dropped and the byte taken as a command.
                breakSub(taken - 1);
                --i;
                state = kCommand;
            }
            break;
        }
    }
    out.unfinished = state != kData;
    return out;
}

inline Decoded Decode(const Bytes& in, size_t kept = SIZE_MAX, size_t most = SIZE_MAX) {
    return Decode(in.data(), in.size(), kept, most);
}

// Data as it goes on the wire: every 0xFF doubled.
inline Bytes Escape(const Bytes& data) {
    Bytes out;
    for (unsigned char b : data) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    return out;
}

inline Bytes Negotiation(uint8_t command, uint8_t option) { return {kIac, command, option}; }

// IAC SB option payload IAC SE, the payload escaped.
inline Bytes Subnegotiation(uint8_t option, const Bytes& payload) {
    return Cat({{kIac, kSb, option}, Escape(payload), {kIac, kSe}});
}

// A serial port control command or answer: the command byte and its value.
inline Bytes ComPort(uint8_t command, const Bytes& value) {
    return Subnegotiation(kComPort, Cat({{command}, value}));
}

}  // namespace telnet_ref

#endif  // QEL_UART_TESTS_TELNET_REFERENCE_H
