// The Lesk and Vamo checksums. They need no line; the suite runs with the
// line tests so that it also runs against the shipped library on every
// platform.
#include <gtest/gtest.h>
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The Internet checksum as defined, one byte pair at a time: 16-bit words
// taken low-order byte first, an odd last byte padded with a zero high-order
// byte, the carries folded back in, the complement taken.
uint16_t ReferenceVamo(const unsigned char* header, const unsigned char* payload, int count) {
    uint64_t sum = 0;
    if (header != nullptr) {
        for (int i = 0; i < 12; i += 2) sum += header[i] + 256u * header[i + 1];
    }
    for (int i = 0; i + 1 < count; i += 2) sum += payload[i] + 256u * payload[i + 1];
    if (count > 0 && count % 2 == 1) sum += payload[count - 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

Bytes RandomBytes(std::mt19937& rng, size_t count) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(count);
    for (auto& b : out) b = static_cast<unsigned char>(byte(rng));
    return out;
}

// A nonzero change of a byte's value.
unsigned char Changed(unsigned char value, std::mt19937& rng) {
    std::uniform_int_distribution<int> delta(1, 255);
    return static_cast<unsigned char>(value ^ delta(rng));
}

// Fills in a Vamo frame's checksum field: zero it, compute over the frame as
// header and the bytes after it as payload, store low-order byte first.
void FillVamo(CQel_Uart& port, Bytes& frame) {
    frame[10] = frame[11] = 0;
    int n = static_cast<int>(frame.size()) - 12;
    unsigned short sum = port.CalcVamoCheckSum(frame.data(), frame.data() + 12, n);
    frame[10] = static_cast<unsigned char>(sum & 0xFF);
    frame[11] = static_cast<unsigned char>(sum >> 8);
}

// A Lesk frame of `length` bytes with random contents, the marker and the
// checksum byte filled in.
Bytes MakeLesk(CQel_Uart& port, std::mt19937& rng, int length) {
    Bytes frame = RandomBytes(rng, static_cast<size_t>(length));
    frame[length - 2] = 0x03;
    frame[length - 1] = port.CalcCheckSum(frame.data() + 13, length - 19);
    return frame;
}

struct LeskSumCase {
    Bytes bytes;
    unsigned char sum;
};

TEST(ChecksumTest, LeskChecksumOfKnownInputs) {
    CQel_Uart port;
    const LeskSumCase cases[] = {
        {{}, 0x32},
        {{0x01, 0x02, 0x03}, 0x2C},
        {{0x32}, 0x00},
        {{0xFF}, 0x33},
        {{0x80, 0x80}, 0x32},           // the sum wraps at 256
        {Bytes(256, 0x01), 0x32},
    };
    for (const LeskSumCase& c : cases) {
        Bytes copy = c.bytes;
        EXPECT_EQ(port.CalcCheckSum(copy.data(), static_cast<int>(copy.size())), c.sum)
            << "over " << copy.size() << " bytes";
    }
    // No bytes for a count of 0 or below: the pointer is not read.
    EXPECT_EQ(port.CalcCheckSum(nullptr, 0), 0x32);
    EXPECT_EQ(port.CalcCheckSum(nullptr, -1), 0x32);
    EXPECT_EQ(port.CalcCheckSum(nullptr, INT_MIN), 0x32);
}

struct LeskFrameCase {
    const char* what;
    int length;
    int at[4];             // positions to set, -1 for none
    unsigned char value[4];
    int expected;
};

TEST(ChecksumTest, LeskFrameChecks) {
    CQel_Uart port;
    const LeskFrameCase cases[] = {
        // byte 13 alone is covered; its checksum is 0x32 - 0x10.
        {"L=20, good", 20, {13, 19, 18, -1}, {0x10, 0x22, 0x03}, 1},
        {"L=20, wrong checksum", 20, {13, 19, 18, -1}, {0x10, 0x23, 0x03}, 0},
        {"L=20, wrong checksum and marker", 20, {13, 19, 18, -1}, {0x10, 0x23, 0x04}, 0},
        {"L=20, wrong marker", 20, {13, 19, 18, -1}, {0x10, 0x22, 0x02}, 0},
        // The marker sits at L-2 and nowhere else.
        {"L=20, 0x03 only at L-3", 20, {13, 19, 17, 18}, {0x10, 0x22, 0x03, 0x00}, 0},
        // No covered bytes: the checksum byte is 0x32.
        {"L=19, good", 19, {18, 17, -1, -1}, {0x32, 0x03}, 1},
        {"L=19, wrong checksum", 19, {18, 17, -1, -1}, {0x33, 0x03}, 0},
        // Bytes outside the covered run do not count.
        {"L=20, header and trailer changed", 20, {13, 19, 18, 0}, {0x10, 0x22, 0x03, 0xEE}, 1},
        {"L=20, trailer changed", 20, {13, 19, 18, 14}, {0x10, 0x22, 0x03, 0xEE}, 1},
    };
    for (const LeskFrameCase& c : cases) {
        // One byte in front of the frame holds 0x03, so a check that took its
        // marker from outside the frame would show.
        Bytes buffer(static_cast<size_t>(c.length) + 1, 0x00);
        buffer[0] = 0x03;
        unsigned char* frame = buffer.data() + 1;
        for (int i = 0; i < 4; ++i) {
            if (c.at[i] >= 0) frame[c.at[i]] = c.value[i];
        }
        EXPECT_EQ(port.Check_Lesk(frame, c.length), c.expected) << c.what;
    }
}

TEST(ChecksumTest, LeskLengthsOutOfRangeReadNothing) {
    CQel_Uart port;
    for (int length : {18, 12, 1, 0, -1, INT_MIN, 65536, INT_MAX}) {
        EXPECT_EQ(port.Check_Lesk(nullptr, length), 0) << length;
    }
    // The longest frame is checked whole.
    std::mt19937 rng(7);
    Bytes frame = MakeLesk(port, rng, 65535);
    EXPECT_EQ(port.Check_Lesk(frame.data(), 65535), 1);
    frame[65535 - 7] ^= 0x01;   // the last covered byte
    EXPECT_EQ(port.Check_Lesk(frame.data(), 65535), 0);
}

// Every single-byte change to a covered byte, the marker or the checksum
// byte fails the check; changes elsewhere pass.
TEST(ChecksumTest, LeskFramesFailOnlyOnChangesTheChecksumCovers) {
    CQel_Uart port;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> lengths(19, 300);
    for (int round = 0; round < 200; ++round) {
        int length = lengths(rng);
        Bytes frame = MakeLesk(port, rng, length);
        ASSERT_EQ(port.Check_Lesk(frame.data(), length), 1) << "length " << length;
        for (int at = 0; at < length; ++at) {
            Bytes changed = frame;
            changed[at] = Changed(changed[at], rng);
            bool covered = (at >= 13 && at <= length - 7) || at >= length - 2;
            ASSERT_EQ(port.Check_Lesk(changed.data(), length), covered ? 0 : 1)
                << "length " << length << ", byte " << at;
        }
    }
}

struct VamoCase {
    const char* what;
    Bytes header;   // empty: a null header
    Bytes payload;
    int count;
    unsigned short sum;
};

TEST(ChecksumTest, VamoChecksumOfKnownInputs) {
    CQel_Uart port;
    const Bytes counting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                            0x07, 0x08, 0x09, 0x0A, 0x00, 0x00};
    const Bytes example = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                           0x70, 0x80, 0x90, 0xA0, 0x00, 0x00};
    const VamoCase cases[] = {
        {"nothing", {}, {}, 0, 0xFFFF},
        {"a negative count", {}, {}, -3, 0xFFFF},
        {"one byte 0x12", {}, {0x12}, 1, 0xFFED},
        {"one byte 0xAB, the low-order byte of its word", {}, {0xAB}, 1, 0xFF54},
        {"a header alone", counting, {}, 0, 0xE1E6},
        {"a header and one byte", counting, {0xAB}, 1, 0xE13B},
        {"the example frame", example, {0x01, 0x02, 0x03}, 3, 0x1C6A},
        {"all zero", Bytes(12, 0), Bytes(7, 0), 7, 0xFFFF},
        {"a negative count reads no payload", counting, {}, -1, 0xE1E6},
        // Words summing to 0xFFFF: the complement is 0.
        {"one's-complement zero", {}, {0xFF, 0xFF}, 2, 0x0000},
        {"end-around carry", {}, {0xFF, 0xFF, 0x01, 0x00}, 4, 0xFFFE},
    };
    for (const VamoCase& c : cases) {
        Bytes header = c.header;
        Bytes payload = c.payload;
        unsigned char* h = header.empty() ? nullptr : header.data();
        unsigned char* p = payload.empty() ? nullptr : payload.data();
        EXPECT_EQ(port.CalcVamoCheckSum(h, p, c.count), c.sum) << c.what;
    }
}

TEST(ChecksumTest, VamoExampleFrameAndTheTwoZeros) {
    CQel_Uart port;
    Bytes frame = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                   0x90, 0xA0, 0x00, 0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(port.Check_Vamo(frame.data(), 3), 0);
    FillVamo(port, frame);
    EXPECT_EQ(frame[10], 0x6A);
    EXPECT_EQ(frame[11], 0x1C);
    EXPECT_EQ(port.CalcVamoCheckSum(frame.data(), frame.data() + 12, 3), 0);
    EXPECT_EQ(port.Check_Vamo(frame.data(), 3), 1);

    // An all-zero frame passes only with 0xFFFF in its field.
    for (int n : {0, 1, 6}) {
        Bytes zero(12 + static_cast<size_t>(n), 0x00);
        EXPECT_EQ(port.Check_Vamo(zero.data(), n), 0) << n;
        zero[10] = zero[11] = 0xFF;
        EXPECT_EQ(port.Check_Vamo(zero.data(), n), 1) << n;
    }

    // With n = 0 only the header counts.
    Bytes header = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                    0x09, 0x0A, 0xE6, 0xE1, 0x99, 0x98};
    EXPECT_EQ(port.Check_Vamo(header.data(), 0), 1);
    EXPECT_EQ(port.Check_Vamo(header.data(), 2), 0);
}

// The word-wise sum matches the byte-pair definition for every length, every
// alignment of the payload and sums that carry far beyond 16 and 32 bits.
TEST(ChecksumTest, VamoMatchesTheDefinitionAtEveryLengthAndAlignment) {
    CQel_Uart port;
    std::mt19937 rng(3);
    Bytes header = RandomBytes(rng, 12);
    Bytes buffer = RandomBytes(rng, 300 + 8);
    for (int offset = 0; offset < 8; ++offset) {
        for (int count = 0; count <= 300; ++count) {
            unsigned char* payload = buffer.data() + offset;
            ASSERT_EQ(port.CalcVamoCheckSum(header.data(), payload, count),
                      ReferenceVamo(header.data(), payload, count))
                << "offset " << offset << ", count " << count;
            ASSERT_EQ(port.CalcVamoCheckSum(nullptr, payload, count),
                      ReferenceVamo(nullptr, payload, count))
                << "offset " << offset << ", count " << count;
        }
    }
    for (int count : {65535, 65536, 200001, 1 << 20}) {
        Bytes ones(static_cast<size_t>(count), 0xFF);
        ASSERT_EQ(port.CalcVamoCheckSum(header.data(), ones.data(), count),
                  ReferenceVamo(header.data(), ones.data(), count))
            << count;
        Bytes random = RandomBytes(rng, static_cast<size_t>(count));
        ASSERT_EQ(port.CalcVamoCheckSum(header.data(), random.data(), count),
                  ReferenceVamo(header.data(), random.data(), count))
            << count;
    }
}

// A frame filled in as described always passes, and any single-byte change
// anywhere in its 12 + n bytes makes it fail.
TEST(ChecksumTest, FilledInVamoFramesPassAndFailOnAnySingleByteChange) {
    CQel_Uart port;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> counts(0, 257);
    for (int round = 0; round < 1000; ++round) {
        int n = counts(rng);
        Bytes frame = RandomBytes(rng, 12 + static_cast<size_t>(n));
        FillVamo(port, frame);
        ASSERT_EQ(port.Check_Vamo(frame.data(), n), 1) << "n " << n;
        for (size_t at = 0; at < frame.size(); ++at) {
            Bytes changed = frame;
            changed[at] = Changed(changed[at], rng);
            ASSERT_EQ(port.Check_Vamo(changed.data(), n), 0) << "n " << n << ", byte " << at;
        }
    }
}

// A null pointer is answered without being read, whatever count comes with
// it: no bytes for the checksums, failure for the checks.
TEST(ChecksumTest, NullPointersAreAnsweredAndNeverRead) {
    CQel_Uart port;
    const unsigned char header[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
    unsigned char* h = const_cast<unsigned char*>(header);
    for (int count : {-1, 0, 1, 19, 20, 1024, 65535, INT_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(port.CalcCheckSum(nullptr, count), 0x32);
        EXPECT_EQ(port.Check_Lesk(nullptr, count), 0);
        EXPECT_EQ(port.Check_Vamo(nullptr, count), 0);
        EXPECT_EQ(port.CalcVamoCheckSum(nullptr, nullptr, count), 0xFFFF);
        // The header alone, as with no payload.
        EXPECT_EQ(port.CalcVamoCheckSum(h, nullptr, count), ReferenceVamo(header, nullptr, 0));
    }
    EXPECT_EQ(port.GetPortCount(nullptr), 0);
}

// The companion's checksum functions without an object give what the members
// give, for good and damaged frames of both formats at every size class, and
// for null pointers.
TEST(ChecksumTest, FunctionsWithoutAnObjectMatchTheMembers) {
    CQel_Uart port;
    std::mt19937 rng(1223);
    for (int length : {19, 20, 21, 64, 1023, 1024, 4097}) {
        SCOPED_TRACE(length);
        Bytes lesk = MakeLesk(port, rng, length);
        Bytes vamo = RandomBytes(rng, static_cast<size_t>(length));
        FillVamo(port, vamo);
        for (int damaged = 0; damaged < 2; ++damaged) {
            if (damaged) {
                // The first covered byte; a frame of 19 covers none, so its marker.
                const int at = length > 19 ? 13 : length - 2;
                lesk[at] = Changed(lesk[at], rng);
                vamo[15] = Changed(vamo[15], rng);
            }
            const int n = length - 12;
            EXPECT_EQ(QelUart_LeskChecksum(lesk.data() + 13, length - 19),
                      port.CalcCheckSum(lesk.data() + 13, length - 19));
            EXPECT_EQ(QelUart_CheckLesk(lesk.data(), length),
                      port.Check_Lesk(lesk.data(), length));
            EXPECT_EQ(QelUart_VamoChecksum(vamo.data(), vamo.data() + 12, n),
                      port.CalcVamoCheckSum(vamo.data(), vamo.data() + 12, n));
            EXPECT_EQ(QelUart_CheckVamo(vamo.data(), n), port.Check_Vamo(vamo.data(), n));
            EXPECT_EQ(QelUart_CheckLesk(lesk.data(), length), damaged ? 0 : 1);
            EXPECT_EQ(QelUart_CheckVamo(vamo.data(), n), damaged ? 0 : 1);
        }
    }
    EXPECT_EQ(QelUart_LeskChecksum(nullptr, 5), 0x32);
    EXPECT_EQ(QelUart_VamoChecksum(nullptr, nullptr, 5), 0xFFFF);
    EXPECT_EQ(QelUart_CheckLesk(nullptr, 20), 0);
    EXPECT_EQ(QelUart_CheckVamo(nullptr, 8), 0);
}

}  // namespace
