// The Telnet codec as tables: streams decoded whole and cut at every point
// (every pair of points for the short ones), escaping with little room, the
// round trip of random data, the serial port control commands and answers,
// and the client's option negotiation as sequences of what the server sends
// and what the client must answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/net/telnet.h"
#include "telnet_reference.h"

namespace {

using namespace qel_net;
using telnet_ref::Event;

// What a decoder handed on, in order.
class Recorder : public TelnetListener {
public:
    void OnNegotiation(uint8_t command, uint8_t option) override {
        events.push_back(Event{command, option, {}, false});
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length,
                          bool truncated) override {
        events.push_back(Event{kSb, option, Bytes(payload, payload + length), truncated});
    }
    std::vector<Event> events;
};

struct Decoded {
    Bytes data;
    std::vector<Event> events;
    size_t faults = 0;   // the decoder's broken subnegotiations
    size_t dropped = 0;  // and the bytes they took
};

// Decodes `in` cut before each offset in `cuts` (ascending), each piece in a
// buffer of its own exactly its size and decoded in place, so that a read
// past a piece or data running ahead of the input shows.
Decoded DecodeInPieces(const Bytes& in, const std::vector<size_t>& cuts) {
    TelnetDecoder decoder;
    TelnetReset(decoder);
    Recorder recorder;
    Decoded out;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : in.size();
        std::vector<uint8_t> piece(in.begin() + static_cast<long>(from),
                                   in.begin() + static_cast<long>(to));
        const Bytes original = piece;
        const size_t n = TelnetDecode(decoder, piece.data(), piece.size(), piece.data(), recorder);
        EXPECT_LE(n, original.size()) << "piece " << from << ".." << to;
        out.data.insert(out.data.end(), piece.begin(), piece.begin() + static_cast<long>(std::min(n, piece.size())));
        from = to;
    }
    out.events = recorder.events;
    out.faults = decoder.faults;
    out.dropped = decoder.bytesDropped;
    return out;
}

// Every way of cutting `in`: whole, at each point, at each pair of points
// for a short stream, and before every byte with empty pieces at both ends.
std::vector<std::vector<size_t>> EveryCut(const Bytes& in) {
    std::vector<std::vector<size_t>> cutsList = {{}};
    for (size_t a = 1; a < in.size(); ++a) {
        cutsList.push_back({a});
        if (in.size() <= 24) {
            for (size_t b = a + 1; b < in.size(); ++b) cutsList.push_back({a, b});
        }
    }
    std::vector<size_t> everyByte;
    for (size_t a = 0; a <= in.size(); ++a) everyByte.push_back(a);
    cutsList.push_back(everyByte);
    return cutsList;
}

std::string CutsText(const std::vector<size_t>& cuts) {
    std::string text = "cut at";
    for (size_t c : cuts) text += " " + std::to_string(c);
    return cuts.empty() ? "whole" : text;
}

Event Neg(uint8_t command, uint8_t option) { return Event{command, option, {}, false}; }
Event Sub(uint8_t option, Bytes payload, bool truncated = false) {
    return Event{kSb, option, std::move(payload), truncated};
}

Bytes Counting(size_t n, uint8_t first = 0) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 37);
    return bytes;
}

struct StreamCase {
    const char* name;
    Bytes in;
    Bytes data;
    std::vector<Event> events;
};

std::vector<StreamCase> StreamCases() {
    const Bytes frame = {0x7E, 0, 0, 0, 1, 0xFF, 0x7E, 0xFF, 0, 12, 0xFF, 0x7E};
    const Bytes long40 = Counting(40, 0x7E);
    return {
        {"plain data", {1, 2, 3, 0x7E, 0xFE, 0xFA}, {1, 2, 3, 0x7E, 0xFE, 0xFA}, {}},
        {"IAC IAC is one 0xFF", {0x7E, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF},
         {0x7E, 0xFF, 0xFF, 0, 0xFF}, {}},
        {"negotiations between data",
         {1, 0xFF, kDo, 3, 2, 0xFF, kWill, 44, 3, 0xFF, kDont, 1, 0xFF, kWont, 0, 4},
         {1, 2, 3, 4},
         {Neg(kDo, 3), Neg(kWill, 44), Neg(kDont, 1), Neg(kWont, 0)}},
        {"an option byte that looks like data is no data",
         {0xFF, kDo, 0x7E, 0xFF, kWill, 0xFE, 9}, {9}, {Neg(kDo, 0x7E), Neg(kWill, 0xFE)}},
        {"subnegotiation", {9, 0xFF, kSb, 44, 101, 0, 1, 0xC2, 0, 0xFF, kSe, 10}, {9, 10},
         {Sub(44, {101, 0, 1, 0xC2, 0})}},
        {"IAC IAC in a subnegotiation is one 0xFF",
         {0xFF, kSb, 44, 101, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, kSe, 5}, {5},
         {Sub(44, {101, 0, 0xFF, 0xFF, 0xFF})}},
        {"empty subnegotiation", {0xFF, kSb, 44, 0xFF, kSe, 7}, {7}, {Sub(44, {})}},
        {"a frame inside a subnegotiation is no data",
         Cat({{0xFF, kSb, 44}, telnet_ref::Escape(frame), {0xFF, kSe}}), {},
         {Sub(44, frame)}},
        {"other commands are taken out and ignored",
         {1, 0xFF, 241, 2, 0xFF, 249, 3, 0xFF, 243, 4, 0xFF, 244, 5, 0xFF, 0, 6, 0xFF, 0x7E, 7},
         {1, 2, 3, 4, 5, 6, 7}, {}},
        {"SE outside a subnegotiation is ignored", {1, 0xFF, kSe, 2}, {1, 2}, {}},
        {"an unfinished subnegotiation ends at IAC and a negotiation",
         {0xFF, kSb, 44, 107, 1, 0xFF, kDo, 3, 5}, {5}, {Neg(kDo, 3)}},
        {"an unfinished subnegotiation ends at IAC and another command",
         {0xFF, kSb, 24, 107, 1, 0x7E, 0, 12, 0xFF, 241, 5, 0x7E}, {5, 0x7E}, {}},
        {"an unfinished subnegotiation ends at the next one",
         {0xFF, kSb, 44, 107, 0xFF, kSb, 44, 107, 0, 0xFF, kSe, 8}, {8}, {Sub(44, {107, 0})}},
        {"16 payload bytes are kept whole",
         Cat({{0xFF, kSb, 44}, Counting(16), {0xFF, kSe, 1}}), {1}, {Sub(44, Counting(16))}},
        {"17 payload bytes are cut to 16",
         Cat({{0xFF, kSb, 44}, Counting(17), {0xFF, kSe, 1}}), {1},
         {Sub(44, Counting(16), true)}},
        {"an over-long subnegotiation is read to its end and cut",
         Cat({{2, 0xFF, kSb, 44}, telnet_ref::Escape(long40), {0xFF, kSe, 3}}), {2, 3},
         {Sub(44, Head(long40, 16), true)}},
        {"escaped 0xFF counts once towards the bytes kept",
         Cat({{0xFF, kSb, 44}, Bytes(32, 0xFF), {0xFF, kSe}}), {},
         {Sub(44, Bytes(16, 0xFF), false)}},
        {"a subnegotiation that ends before its option is none", {0xFF, kSb, 0xFF, kSe, 1},
         {1}, {}},
        {"an option byte 0xFF comes doubled", {0xFF, kSb, 0xFF, 0xFF, 1, 0xFF, kSe},
         {}, {Sub(0xFF, {1})}},
        {"a subnegotiation of another option", {0xFF, kSb, 24, 1, 0xFF, kSe}, {}, {Sub(24, {1})}},
        {"commands back to back",
         {0xFF, kWill, 3, 0xFF, kDo, 3, 0xFF, kSb, 44, 107, 0, 0xFF, kSe, 0xFF, 0xFF},
         {0xFF}, {Neg(kWill, 3), Neg(kDo, 3), Sub(44, {107, 0})}},
    };
}

TEST(TelnetDecodeTest, EveryStreamDecodesTheSameWholeAndCutAtEveryPoint) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        // The broken subnegotiations as the tests' own decoder counts them.
        const telnet_ref::Decoded reference =
            telnet_ref::Decode(c.in, kSubnegotiationKept, kSubnegotiationMost);
        for (const auto& cuts : EveryCut(c.in)) {
            SCOPED_TRACE(CutsText(cuts));
            const Decoded got = DecodeInPieces(c.in, cuts);
            EXPECT_EQ(got.data, c.data);
            EXPECT_EQ(got.events, c.events);
            EXPECT_EQ(got.faults, reference.broken);
            EXPECT_EQ(got.dropped, reference.brokenBytes);
            if (::testing::Test::HasFailure()) return;  // one case's cuts, not hundreds
        }
    }
}

// Subnegotiations that never end with IAC SE: what is dropped and counted,
// and where the data goes on.
struct BrokenCase {
    const char* name;
    Bytes in;
    Bytes data;
    std::vector<Event> events;
    size_t faults;
    size_t dropped;
};

std::vector<BrokenCase> BrokenCases() {
    const Bytes text(300, 0x55);
    const Bytes pairs(260, 0xFF);  // 130 doubled 0xFF
    return {
        {"an answer without IAC SE ends after its value, the next byte data",
         {1, 0xFF, kSb, 44, 107, 0x10, 0x7E, 2}, {1, 0x7E, 2}, {}, 1, 5},
        {"a baud rate answer ends after its four value bytes",
         {0xFF, kSb, 44, 101, 0, 0, 0x25, 0x80, 9, 8}, {9, 8}, {}, 1, 8},
        {"a value 0xFF comes doubled, and a doubled 0xFF after it is data",
         {0xFF, kSb, 44, 107, 0xFF, 0xFF, 0xFF, 0xFF, 3}, {0xFF, 3}, {}, 1, 6},
        {"a flow control suspend carries no value",
         {0xFF, kSb, 44, 108, 5, 6}, {5, 6}, {}, 1, 4},
        {"the answers after a broken one are read",
         Cat({{0xFF, kSb, 44, 106, 0}, {7}, telnet_ref::ComPort(107, {0x30}), {8}}), {7, 8},
         {Sub(44, {107, 0x30})}, 1, 5},
        {"an answer that meets IAC and a negotiation ends at the IAC",
         {0xFF, kSb, 44, 107, 1, 0xFF, kDo, 3, 5}, {5}, {Neg(kDo, 3)}, 1, 5},
        {"an unfinished answer ends at the next subnegotiation",
         {0xFF, kSb, 44, 107, 0xFF, kSb, 44, 107, 0, 0xFF, kSe, 8}, {8},
         {Sub(44, {107, 0})}, 1, 4},
        {"a client's command from the server waits for IAC SE",
         Cat({{0xFF, kSb, 44, 1, 0, 0, 0x25, 0x80, 5}, {0xFF, kSe, 6}}), {6},
         {Sub(44, {1, 0, 0, 0x25, 0x80, 5})}, 0, 0},
        {"a signature breaks at the bound, the rest of its text data",
         Cat({{0xFF, kSb, 44, 100}, text, {0xFF, kSe, 7}}),
         Cat({Bytes(text.begin() + 252, text.end()), {7}}), {}, 1, 256},
        {"another option's subnegotiation ending within the bound is whole",
         Cat({{0xFF, kSb, 24}, Head(text, 252), {0xFF, kSe, 7}}), {7},
         {Sub(24, Head(text, 16), true)}, 0, 0},
        {"a payload byte that reaches the bound breaks it",
         Cat({{0xFF, kSb, 24}, Head(text, 253), {0xFF, kSe, 7}}), {7}, {}, 1, 256},
        {"a doubled 0xFF counts two bytes towards the bound",
         Cat({{0xFF, kSb, 24}, pairs, {9}}), {0xFF, 0xFF, 0xFF, 9}, {}, 1, 257},
    };
}

TEST(TelnetDecodeTest, BrokenSubnegotiationsAreDroppedCountedAndTheDataGoesOn) {
    for (const BrokenCase& c : BrokenCases()) {
        SCOPED_TRACE(c.name);
        const telnet_ref::Decoded reference =
            telnet_ref::Decode(c.in, kSubnegotiationKept, kSubnegotiationMost);
        EXPECT_EQ(reference.data, c.data) << "the tests' own decoder";
        EXPECT_EQ(reference.broken, c.faults) << "the tests' own decoder";
        EXPECT_EQ(reference.brokenBytes, c.dropped) << "the tests' own decoder";
        for (const auto& cuts : EveryCut(c.in)) {
            SCOPED_TRACE(CutsText(cuts));
            const Decoded got = DecodeInPieces(c.in, cuts);
            EXPECT_EQ(got.data, c.data);
            EXPECT_EQ(got.events, c.events);
            EXPECT_EQ(got.faults, c.faults);
            EXPECT_EQ(got.dropped, c.dropped);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(TelnetDecodeTest, ResetForgetsAStreamThatEndedInsideACommand) {
    const Bytes ends[] = {{0xFF}, {0xFF, kDo}, {0xFF, kSb}, {0xFF, kSb, 44, 1, 2},
                          {0xFF, kSb, 44, 1, 0xFF}};
    for (const Bytes& end : ends) {
        SCOPED_TRACE(testing::PrintToString(end));
        TelnetDecoder decoder;
        TelnetReset(decoder);
        Recorder recorder;
        Bytes buffer = end;
        TelnetDecode(decoder, buffer.data(), buffer.size(), buffer.data(), recorder);
        TelnetReset(decoder);
        Bytes next = {0xFF, kSe, 1, 0xFF, 0xFF, 2};
        const size_t n = TelnetDecode(decoder, next.data(), next.size(), next.data(), recorder);
        EXPECT_EQ(Head(next, n), (Bytes{1, 0xFF, 2}));
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_EQ(decoder.faults, 0u);
        EXPECT_EQ(decoder.bytesDropped, 0u);
    }
}

TEST(TelnetEscapeTest, DoublesEvery0xFFAndStopsWhereTheNextByteDoesNotFit) {
    struct Case {
        Bytes in;
        size_t room;
        Bytes out;
        size_t consumed;
    };
    const Case cases[] = {
        {{}, 8, {}, 0},
        {{1, 2, 3}, 8, {1, 2, 3}, 3},
        {{0xFF}, 8, {0xFF, 0xFF}, 1},
        {{0xFF, 0xFF, 0x7E}, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0x7E}, 3},
        {{1, 0xFF, 2}, 0, {}, 0},
        {{1, 0xFF, 2}, 1, {1}, 1},
        {{1, 0xFF, 2}, 2, {1}, 1},  // 0xFF takes two bytes, only one is left
        {{1, 0xFF, 2}, 3, {1, 0xFF, 0xFF}, 2},
        {{1, 0xFF, 2}, 4, {1, 0xFF, 0xFF, 2}, 3},
        {{0xFF}, 1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " room " + std::to_string(c.room));
        Bytes out(c.room + 4, 0xAA);
        size_t consumed = 99;
        const size_t n = TelnetEscape(c.in.data(), c.in.size(), out.data(), c.room, &consumed);
        EXPECT_EQ(Head(out, n), c.out);
        EXPECT_EQ(consumed, c.consumed);
        for (size_t i = c.room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << "written past room at " << i;
    }
}

// Random data, dense in 0xFF, escaped with little room at a time and decoded
// in random pieces, comes back as it was, with no command seen in it.
TEST(TelnetEscapeTest, EscapedRandomDataDecodesToItself) {
    std::mt19937 random(2217);
    for (int round = 0; round < 300; ++round) {
        Bytes data(random() % 3000);
        const unsigned ffShare = random() % 4;  // 0: 1 in 256; else up to 3 in 4
        for (auto& b : data) b = (random() % 4) < ffShare ? 0xFF : static_cast<uint8_t>(random());
        Bytes wire;
        size_t at = 0;
        while (at < data.size()) {
            const size_t room = 1 + random() % 9;
            uint8_t out[16];
            size_t consumed = 0;
            const size_t n = TelnetEscape(data.data() + at, data.size() - at, out, room, &consumed);
            ASSERT_LE(n, room);
            ASSERT_TRUE(consumed > 0 || (room == 1 && data[at] == 0xFF)) << "no progress";
            wire.insert(wire.end(), out, out + n);
            at += consumed;
        }
        ASSERT_EQ(wire, telnet_ref::Escape(data));
        std::vector<size_t> cuts;
        for (size_t c = random() % 7; c < wire.size(); c += 1 + random() % 200) cuts.push_back(c);
        const Decoded got = DecodeInPieces(wire, cuts);
        ASSERT_EQ(got.data, data) << "round " << round;
        ASSERT_TRUE(got.events.empty()) << "round " << round;
    }
}

TEST(ComPortCommandTest, WritesTheCommandWithItsValueEscaped) {
    struct Case {
        uint8_t command;
        Bytes value;
        Bytes wire;
    };
    const Case cases[] = {
        {kSetBaudrate, {0x00, 0x01, 0xC2, 0x00}, {0xFF, kSb, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, kSe}},
        {kSetBaudrate, {0x00, 0xFF, 0x00, 0xFF},
         {0xFF, kSb, 44, 1, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, kSe}},
        {kSetBaudrate, {0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, kSb, 44, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, kSe}},
        {kSetDatasize, {8}, {0xFF, kSb, 44, 2, 8, 0xFF, kSe}},
        {kSetParity, {kParityEven}, {0xFF, kSb, 44, 3, 3, 0xFF, kSe}},
        {kSetStopsize, {kStopTwo}, {0xFF, kSb, 44, 4, 2, 0xFF, kSe}},
        {kSetControl, {kControlDtrOn}, {0xFF, kSb, 44, 5, 8, 0xFF, kSe}},
        {kSetControl, {kControlRtsOff}, {0xFF, kSb, 44, 5, 12, 0xFF, kSe}},
        {kPurgeData, {kPurgeReceived}, {0xFF, kSb, 44, 12, 1, 0xFF, kSe}},
        {kSetBaudrate, {}, {0xFF, kSb, 44, 1, 0xFF, kSe}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wire));
        uint8_t out[kComPortCommandMax + 8];
        std::fill(std::begin(out), std::end(out), 0xAA);
        const size_t n = ComPortCommand(c.command, c.value.data(), c.value.size(), out);
        ASSERT_LE(n, kComPortCommandMax);
        EXPECT_EQ(Bytes(out, out + n), c.wire);
        for (size_t i = kComPortCommandMax; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xAA);
    }
}

TEST(ComPortAnswerTest, AcceptsTheAnswersAndNotificationsItKnowsAndNothingElse) {
    struct Case {
        const char* name;
        Bytes payload;
        bool truncated;
        bool ok;
        uint8_t command;
        uint32_t value;
    };
    const Case cases[] = {
        {"baud rate", {101, 0x00, 0x01, 0xC2, 0x00}, false, true, kSetBaudrate, 115200},
        {"baud rate, big-endian", {101, 0x12, 0x34, 0x56, 0xFF}, false, true, kSetBaudrate,
         0x123456FFu},
        {"data size", {102, 7}, false, true, kSetDatasize, 7},
        {"parity", {103, kParityOdd}, false, true, kSetParity, kParityOdd},
        {"stop size", {104, kStopOneAndHalf}, false, true, kSetStopsize, kStopOneAndHalf},
        {"control", {105, kControlDtrOff}, false, true, kSetControl, kControlDtrOff},
        {"line state", {106, 0x60}, false, true, kNotifyLinestate, 0x60},
        {"modem state", {107, 0xB0}, false, true, kNotifyModemstate, 0xB0},
        {"purge", {112, kPurgeBoth}, false, true, kPurgeData, kPurgeBoth},
        {"empty", {}, false, false, 0, 0},
        {"a client's command", {1, 0x00, 0x01, 0xC2, 0x00}, false, false, 0, 0},
        {"a client's data size", {2, 8}, false, false, 0, 0},
        {"past the last answer", {113, 1}, false, false, 0, 0},
        {"far past it", {250, 1}, false, false, 0, 0},
        {"below the answers", {99, 1}, false, false, 0, 0},
        {"baud rate of three bytes", {101, 0x01, 0xC2, 0x00}, false, false, 0, 0},
        {"baud rate of five bytes", {101, 0, 0x00, 0x01, 0xC2, 0x00}, false, false, 0, 0},
        {"data size without value", {102}, false, false, 0, 0},
        {"data size of two bytes", {102, 0, 8}, false, false, 0, 0},
        {"modem state of four bytes", {107, 0, 0, 0, 0}, false, false, 0, 0},
        {"truncated", {101, 0x00, 0x01, 0xC2, 0x00}, true, false, 0, 0},
        {"truncated one-byte answer", {102, 8}, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPortAnswer answer{0xEE, 0xEEEEEEEEu};
        const bool ok = ParseComPortAnswer(c.payload.data(), c.payload.size(), c.truncated, answer);
        EXPECT_EQ(ok, c.ok);
        if (c.ok && ok) {
            EXPECT_EQ(answer.command, c.command);
            EXPECT_EQ(answer.value, c.value);
        }
    }
}

// The triples of a negotiation stream, as a set: the order of the client's
// opening requests does not matter.
std::multiset<std::pair<uint8_t, uint8_t>> Triples(const uint8_t* bytes, size_t n) {
    std::multiset<std::pair<uint8_t, uint8_t>> triples;
    EXPECT_EQ(n % 3, 0u);
    for (size_t i = 0; i + 2 < n; i += 3) {
        EXPECT_EQ(bytes[i], 0xFF) << "at " << i;
        triples.insert({bytes[i + 1], bytes[i + 2]});
    }
    return triples;
}

TEST(TelnetOptionsTest, TheOpeningAsksForBinaryAndNoGoAheadBothWaysAndTheComPortOption) {
    for (bool comPort : {true, false}) {
        SCOPED_TRACE(comPort ? "COM-PORT" : "no COM-PORT");
        TelnetOptions options;
        uint8_t out[kTelnetStartMax + 8];
        std::fill(std::begin(out), std::end(out), 0xAA);
        const size_t n = TelnetStart(options, comPort, out);
        ASSERT_LE(n, kTelnetStartMax);
        std::multiset<std::pair<uint8_t, uint8_t>> expected = {
            {kWill, kOptBinary}, {kDo, kOptBinary}, {kWill, kOptSuppressGoAhead},
            {kDo, kOptSuppressGoAhead}};
        if (comPort) expected.insert({kWill, kOptComPort});
        EXPECT_EQ(Triples(out, n), expected);
        for (size_t i = kTelnetStartMax; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xAA);
        for (uint8_t option : {kOptBinary, kOptSuppressGoAhead, kOptComPort, kOptEcho}) {
            EXPECT_FALSE(TelnetLocal(options, option)) << "before any answer: " << int{option};
            EXPECT_FALSE(TelnetRemote(options, option)) << "before any answer: " << int{option};
        }
    }
}

// One message of the server and what the client must do with it.
struct Step {
    uint8_t command;
    uint8_t option;
    uint8_t reply;  // the command of the client's answer (same option), 0 for none
    int local;      // TelnetLocal(option) afterwards: 1, 0, or -1 not checked
    int remote;     // TelnetRemote(option) afterwards
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    int comPortRefused;  // -1 not checked
};

std::vector<Scenario> Scenarios() {
    const uint8_t B = kOptBinary, G = kOptSuppressGoAhead, C = kOptComPort, E = kOptEcho;
    return {
        {"the server agrees to every request: no answers to answers",
         {{kDo, C, 0, 1, -1}, {kWill, B, 0, -1, 1}, {kDo, B, 0, 1, -1}, {kWill, G, 0, -1, 1},
          {kDo, G, 0, 1, -1},
          // and says it again: requests for the state each option is in
          {kDo, C, 0, 1, -1}, {kWill, B, 0, -1, 1}, {kDo, B, 0, 1, 1}, {kWill, G, 0, 1, 1},
          {kDo, G, 0, 1, 1}},
         0},
        {"a serial device server's opening: echo refused once",
         {{kWill, G, 0, -1, 1}, {kDo, G, 0, 1, 1}, {kWill, E, kDont, 0, 0}, {kDont, E, 0, 0, 0},
          {kDo, B, 0, 1, -1}, {kWill, B, 0, 1, 1}, {kDo, C, 0, 1, 0}, {kWill, E, 0, 0, 0}},
         0},
        {"the server refuses every request: no answers to answers",
         {{kDont, C, 0, 0, 0}, {kWont, B, 0, -1, 0}, {kDont, B, 0, 0, 0}, {kWont, G, 0, -1, 0},
          {kDont, G, 0, 0, 0},
          // then asks for one itself: agreed to
          {kDo, G, kWill, 1, 0}, {kWill, B, kDo, 0, 1}},
         1},
        {"the server turns options off and on again",
         {{kDo, B, 0, 1, -1}, {kWill, B, 0, 1, 1}, {kWont, B, kDont, 1, 0}, {kWont, B, 0, 1, 0},
          {kDont, B, kWont, 0, 0}, {kDont, B, 0, 0, 0}, {kWill, B, kDo, 0, 1},
          {kDo, B, kWill, 1, 1}, {kDo, B, 0, 1, 1}},
         -1},
        {"the server turns the COM-PORT option off after agreeing",
         {{kDo, C, 0, 1, -1}, {kDont, C, kWont, 0, -1}, {kDont, C, 0, 0, -1}}, -1},
        {"other options are refused once each, whichever way they are asked",
         {{kWill, E, kDont, 0, 0}, {kWill, E, 0, 0, 0}, {kDo, 24, kWont, 0, 0},
          {kDo, 24, 0, 0, 0}, {kDo, 31, kWont, 0, 0}, {kWill, 200, kDont, 0, 0},
          {kDo, 255, kWont, 0, 0}, {kDo, 255, 0, 0, 0}, {kWill, 255, 0, 0, 0},
          {kWill, 0x7E, kDont, 0, 0}, {kWill, 0x7E, 0, 0, 0}},
         -1},
        {"the server's side of the COM-PORT option is refused",
         {{kDo, C, 0, 1, 0}, {kWill, C, kDont, 1, 0}, {kWill, C, 0, 1, 0}}, 0},
        {"offers to turn off what is off need no answer",
         {{kWont, E, 0, 0, 0}, {kDont, E, 0, 0, 0}, {kWont, 99, 0, 0, 0}, {kDont, 99, 0, 0, 0},
          {kWont, 99, 0, 0, 0}},
         -1},
    };
}

TEST(TelnetOptionsTest, AnswersWhatIsDueAndNothingElse) {
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        TelnetOptions options;
        uint8_t start[kTelnetStartMax];
        TelnetStart(options, true, start);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + ": " +
                         testing::PrintToString(Neg(step.command, step.option)));
            uint8_t reply[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
            const size_t n = TelnetAnswer(options, step.command, step.option, reply);
            if (step.reply == 0) {
                EXPECT_EQ(n, 0u);
            } else {
                EXPECT_EQ(Bytes(reply, reply + n), (Bytes{0xFF, step.reply, step.option}));
            }
            EXPECT_EQ(reply[3], 0xAA);
            if (step.local >= 0) {
                EXPECT_EQ(TelnetLocal(options, step.option), step.local == 1);
            }
            if (step.remote >= 0) {
                EXPECT_EQ(TelnetRemote(options, step.option), step.remote == 1);
            }
        }
        if (s.comPortRefused >= 0) {
            EXPECT_EQ(options.comPortRefused, s.comPortRefused == 1);
        }
    }
}

// A server that repeats itself: every command of every option, many times
// over. Each option that is not one of the client's is refused once at
// most, and no message said twice in a row is answered twice.
TEST(TelnetOptionsTest, AFloodOfRequestsIsAnsweredAFiniteNumberOfTimes) {
    const uint8_t commands[] = {kDo, kWill, kDont, kWont, kDo, kDo, kWill, kWill};
    TelnetOptions options;
    uint8_t start[kTelnetStartMax];
    TelnetStart(options, true, start);
    int refusals[256] = {};
    for (int round = 0; round < 5; ++round) {
        for (uint8_t command : commands) {
            for (int option = 0; option < 256; ++option) {
                uint8_t first[3], second[3];
                const uint8_t o = static_cast<uint8_t>(option);
                const size_t n = TelnetAnswer(options, command, o, first);
                EXPECT_EQ(TelnetAnswer(options, command, o, second), 0u)
                    << "answered twice: " << testing::PrintToString(Neg(command, o));
                const bool ours = o == kOptBinary || o == kOptSuppressGoAhead ||
                                  (o == kOptComPort && (command == kDo || command == kDont));
                if (n != 0 && !ours) {
                    ASSERT_EQ(n, 3u);
                    EXPECT_TRUE(first[1] == kDont || first[1] == kWont)
                        << "agreed to option " << option;
                    ++refusals[option];
                }
            }
        }
    }
    for (int option = 0; option < 256; ++option) {
        if (option == kOptBinary || option == kOptSuppressGoAhead) continue;
        EXPECT_LE(refusals[option], 1) << "option " << option;
        EXPECT_FALSE(TelnetRemote(options, static_cast<uint8_t>(option))) << "option " << option;
        if (option != kOptComPort) {
            EXPECT_FALSE(TelnetLocal(options, static_cast<uint8_t>(option)))
                << "option " << option;
        }
    }
}

}  // namespace
