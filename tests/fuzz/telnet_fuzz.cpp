// Fuzzes the Telnet codec with whatever a server might send. The input is a
// stream and the sizes of the reads it is cut into (see Parse below); the
// decoder takes it piece by piece, its listener answers negotiations as the
// line does and reads serial port control answers. Checked on every run,
// besides the sanitizers' own checks:
//  - no read gives more data than it took in;
//  - the data, the negotiations and the subnegotiations (cut to the bytes
//    kept), and the broken subnegotiations and the bytes they took, are
//    those that the tests' own decoder finds in the whole stream at once;
//  - no negotiation said twice in a row is answered twice, an answer is a
//    well-formed reply of the same option, and no option the client does not
//    take is refused more than once;
//  - an answer that ParseComPortAnswer accepts has the form of one, and
//    gives its command and value;
//  - the stream's bytes taken as data, escaped with the room the read sizes
//    give and decoded in the same pieces, come back as they were; and a
//    serial port control command made of them decodes to its payload.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/net/telnet.h"
#include "telnet_reference.h"

namespace {

using namespace qel_net;

[[noreturn]] void Fail(const char* what, long detail = 0) {
    fprintf(stderr, "telnet_fuzz: %s (%ld)\n", what, detail);
    abort();
}

#define CHECK(condition, what, detail) \
    do {                                \
        if (!(condition)) Fail(what, static_cast<long>(detail)); \
    } while (0)

// Input: byte 0 gives the number of size bytes that follow (its low four
// bits, plus one); the sizes (each 0 to 255) are the reads' lengths, used in
// turn over and over; the rest is the stream.
struct Input {
    std::vector<size_t> sizes;
    Bytes stream;
};

Input Parse(const uint8_t* data, size_t size) {
    Input input;
    if (size == 0) return input;
    const size_t count = std::min<size_t>((data[0] & 15u) + 1, size - 1);
    for (size_t i = 0; i < count; ++i) input.sizes.push_back(data[1 + i]);
    if (std::all_of(input.sizes.begin(), input.sizes.end(), [](size_t s) { return s == 0; })) {
        input.sizes.push_back(1);  // so that the reads make progress
    }
    input.stream.assign(data + 1 + count, data + size);
    return input;
}

bool Ours(uint8_t command, uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead ||
           (option == kOptComPort && (command == kDo || command == kDont));
}

class Listener : public TelnetListener {
public:
    Listener() { TelnetStart(options_, true, opening_); }

    void OnNegotiation(uint8_t command, uint8_t option) override {
        events.push_back(telnet_ref::Event{command, option, {}, false});
        uint8_t reply[3] = {0, 0, 0};
        const size_t n = TelnetAnswer(options_, command, option, reply);
        CHECK(n == 0 || n == 3, "an answer of neither 0 nor 3 bytes", n);
        if (n == 3) {
            CHECK(reply[0] == kIac && telnet_ref::IsNegotiation(reply[1]) && reply[2] == option,
                  "a malformed answer", option);
            if (!Ours(command, option)) {
                CHECK(reply[1] == kDont || reply[1] == kWont, "agreed to an option not ours",
                      option);
                CHECK(++refusals_[option] <= 1, "an option refused twice", option);
            }
        }
        uint8_t again[3];
        CHECK(TelnetAnswer(options_, command, option, again) == 0,
              "a negotiation said twice answered twice", option);
    }

    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length,
                          bool truncated) override {
        CHECK(length <= kSubnegotiationKept, "more payload handed on than kept", length);
        CHECK(!truncated || length == kSubnegotiationKept, "truncated before the bytes kept",
              length);
        events.push_back(telnet_ref::Event{kSb, option, Bytes(payload, payload + length),
                                           truncated});
        if (option != kOptComPort) return;
        ComPortAnswer answer{};
        if (!ParseComPortAnswer(payload, length, truncated, answer)) return;
        CHECK(!truncated, "a truncated answer accepted", length);
        CHECK(length >= 2 && payload[0] > kServerOffset && payload[0] <= kServerOffset + kPurgeData,
              "an answer with no server command accepted", length ? payload[0] : -1);
        CHECK(answer.command == payload[0] - kServerOffset, "the answer's command", answer.command);
        if (answer.command == kSetBaudrate) {
            CHECK(length == 5, "a baud rate answer not of four bytes", length);
            const uint32_t value = (uint32_t{payload[1]} << 24) | (uint32_t{payload[2]} << 16) |
                                   (uint32_t{payload[3]} << 8) | payload[4];
            CHECK(answer.value == value, "the baud rate answer's value", answer.value);
        } else {
            CHECK(length == 2, "an answer not of one byte", length);
            CHECK(answer.value == payload[1], "the answer's value", answer.value);
        }
    }

    std::vector<telnet_ref::Event> events;

private:
    TelnetOptions options_;
    uint8_t opening_[kTelnetStartMax];
    int refusals_[256] = {};
};

// Decodes `stream` in the pieces `sizes` gives, each in a heap buffer of
// exactly its size; in place when `inPlace`, else into a buffer of its own.
// `decoder` is left as the stream left it.
Bytes DecodeInPieces(const Bytes& stream, const std::vector<size_t>& sizes, bool inPlace,
                     TelnetListener& listener, TelnetDecoder& decoder) {
    TelnetReset(decoder);
    Bytes data;
    size_t at = 0;
    for (size_t turn = 0; at < stream.size(); ++turn) {
        const size_t n = std::min(sizes[turn % sizes.size()], stream.size() - at);
        std::vector<uint8_t> piece(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + n));
        std::vector<uint8_t> out(inPlace ? 0 : n);
        uint8_t* to = inPlace ? piece.data() : out.data();
        const size_t got = TelnetDecode(decoder, piece.data(), n, to, listener);
        CHECK(got <= n, "a read gave more data than it took in", got);
        data.insert(data.end(), to, to + got);
        at += n;
    }
    return data;
}

Bytes DecodeInPieces(const Bytes& stream, const std::vector<size_t>& sizes, bool inPlace,
                     TelnetListener& listener) {
    TelnetDecoder decoder;
    return DecodeInPieces(stream, sizes, inPlace, listener, decoder);
}

void Run(const uint8_t* raw, size_t size) {
    const Input input = Parse(raw, size);
    if (input.sizes.empty()) return;
    const telnet_ref::Decoded expected =
        telnet_ref::Decode(input.stream, kSubnegotiationKept, kSubnegotiationMost);

    for (bool inPlace : {true, false}) {
        Listener listener;
        TelnetDecoder decoder;
        const Bytes data = DecodeInPieces(input.stream, input.sizes, inPlace, listener, decoder);
        CHECK(decoder.faults == expected.broken, "the broken subnegotiations", decoder.faults);
        CHECK(decoder.bytesDropped == expected.brokenBytes, "the bytes they took",
              decoder.bytesDropped);
        CHECK(data.size() == expected.data.size(), "the data's length", data.size());
        CHECK(data == expected.data, "the data differ from the stream's", data.size());
        CHECK(listener.events.size() == expected.events.size(), "the number of commands",
              listener.events.size());
        for (size_t i = 0; i < expected.events.size(); ++i) {
            CHECK(listener.events[i] == expected.events[i], "a command differs", i);
        }
    }

    // The stream as data for the server: escaped with the room of the read
    // sizes, it decodes in the same pieces to itself.
    // A room too small for the next byte takes nothing; the turn after it
    // has room for two bytes at least.
    Bytes wire;
    size_t at = 0;
    bool stalled = false;
    for (size_t turn = 0; at < input.stream.size(); ++turn) {
        size_t room = input.sizes[turn % input.sizes.size()];
        if (stalled) room = std::max<size_t>(room, 2);
        std::vector<uint8_t> out(room);
        size_t consumed = 0;
        const size_t n = TelnetEscape(input.stream.data() + at, input.stream.size() - at,
                                      out.data(), room, &consumed);
        CHECK(n <= room, "escaped past the room", n);
        CHECK(consumed <= input.stream.size() - at, "took more than the input", consumed);
        CHECK(consumed > 0 || room < 2, "no progress with room for any byte", room);
        wire.insert(wire.end(), out.begin(), out.begin() + static_cast<long>(n));
        at += consumed;
        stalled = consumed == 0;
    }
    CHECK(wire == telnet_ref::Escape(input.stream), "escaped differently", wire.size());
    Listener quiet;
    CHECK(DecodeInPieces(wire, input.sizes, true, quiet) == input.stream,
          "escaped data did not decode to itself", wire.size());
    CHECK(quiet.events.empty(), "escaped data decoded to commands", quiet.events.size());

    // A serial port control command (one of the client's) with a value of
    // up to four of the stream's bytes.
    if (!input.stream.empty()) {
        const uint8_t command = static_cast<uint8_t>(1 + input.stream[0] % kPurgeData);
        const size_t length = std::min<size_t>(input.stream.size() - 1, input.sizes[0] % 5);
        uint8_t out[kComPortCommandMax + 1];
        const size_t n = ComPortCommand(command, input.stream.data() + 1, length, out);
        CHECK(n <= kComPortCommandMax, "a command longer than its bound", n);
        const telnet_ref::Decoded sent = telnet_ref::Decode(out, n);
        Bytes payload(input.stream.begin(), input.stream.begin() + 1 + static_cast<long>(length));
        payload[0] = command;
        CHECK(sent.data.empty() && !sent.unfinished && sent.events.size() == 1 &&
                  sent.events[0] == (telnet_ref::Event{kSb, kOptComPort, payload, false}),
              "a command that does not decode to its payload", n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(data, size);
    return 0;
}
