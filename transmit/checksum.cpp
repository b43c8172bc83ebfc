// Checksums of the Lesk and Vamo frame formats. They keep no state and read
// only the bytes they are given, so any thread may call them at any time.
#include "qel_uart/qel_uart.h"
#include "qel_uart/qel_uart_ext.h"

#include <stdint.h>

#include "platform/core_primitives.h"

// The Vamo checksum loads four bytes at a time as one little-endian 32-bit
// number; every target of the library (x86 Windows and Linux) is
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the Vamo checksum assumes a little-endian target");

namespace {

// Lesk frames: 13 header bytes, the covered bytes, 5 trailer bytes of which
// the one before the checksum is the marker, and the checksum byte.
const int kLeskHeader = 13;
const int kLeskUncovered = 19;
const int kLeskMaxLength = 65535;
const unsigned char kLeskMarker = 0x03;

// Vamo frames: a 12-byte header (checksum field included), then the payload.
const int kVamoHeader = 12;

uint32_t LoadWord32(const unsigned char* bytes) {
    uint32_t word;
    QelCopy(&word, bytes, sizeof word);
    return word;
}

// Adds `count` bytes as 16-bit words, low-order byte first, with the last
// byte of an odd count as a word of its own whose high-order byte is 0.
//
// Four bytes at a time are added as one 32-bit number, which on a
// little-endian target is word(b0, b1) + 65536 * word(b2, b3). Because
// 65536 leaves 1 modulo 0xFFFF, such sums fold to the same one's-complement
// sum as the 16-bit words; the carries are kept in 64-bit totals and folded
// once at the end. Four totals let the additions of a 16-byte block run side
// by side.
uint64_t AddWords(uint64_t sum, const unsigned char* bytes, size_t count) {
    uint64_t sum1 = 0, sum2 = 0, sum3 = 0;
    size_t at = 0;
    for (; at + 16 <= count; at += 16) {
        sum += LoadWord32(bytes + at);
        sum1 += LoadWord32(bytes + at + 4);
        sum2 += LoadWord32(bytes + at + 8);
        sum3 += LoadWord32(bytes + at + 12);
    }
    for (; at + 4 <= count; at += 4) sum += LoadWord32(bytes + at);
    if (at < count) {
        unsigned char tail[4] = {0, 0, 0, 0};
        QelCopy(tail, bytes + at, count - at);
        sum += LoadWord32(tail);
    }
    return sum + sum1 + sum2 + sum3;
}

// Folds the carries back in until 16 bits remain (end-around carry).
uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

}  // namespace

// The checksums read nothing of an object: the members and the companion's
// functions without an object are one implementation.

unsigned char QEL_UART_CALL QelUart_LeskChecksum(const unsigned char* bytes, int count) {
    // No bytes at all counts as none: the checksum of nothing.
    if (bytes == nullptr) count = 0;
    unsigned char sum = 0;
    for (int i = 0; i < count; ++i) sum = static_cast<unsigned char>(sum + bytes[i]);
    // The covered bytes and the checksum byte add up to 0x32.
    return static_cast<unsigned char>(0x32 - sum);
}

int QEL_UART_CALL QelUart_CheckLesk(const unsigned char* frame, int length) {
    if (frame == nullptr || length < kLeskUncovered || length > kLeskMaxLength) return 0;
    if (frame[length - 1] != QelUart_LeskChecksum(frame + kLeskHeader, length - kLeskUncovered)) {
        return 0;
    }
    return frame[length - 2] == kLeskMarker ? 1 : 0;
}

unsigned short QEL_UART_CALL QelUart_VamoChecksum(const unsigned char* header,
                                                  const unsigned char* payload, int count) {
    uint64_t sum = 0;
    if (header != nullptr) sum = AddWords(sum, header, kVamoHeader);
    // A null payload, like a null header, contributes nothing.
    if (payload != nullptr && count > 0) sum = AddWords(sum, payload, static_cast<size_t>(count));
    return static_cast<unsigned short>(~Fold(sum) & 0xFFFFu);
}

int QEL_UART_CALL QelUart_CheckVamo(const unsigned char* frame, int payloadCount) {
    if (frame == nullptr) return 0;
    // Over a good frame, checksum field included, the one's-complement sum is
    // all ones and its complement 0.
    return QelUart_VamoChecksum(frame, frame + kVamoHeader, payloadCount) == 0 ? 1 : 0;
}

unsigned char CQel_Uart::CalcCheckSum(unsigned char* bytes, int count) {
    return QelUart_LeskChecksum(bytes, count);
}

int CQel_Uart::Check_Lesk(unsigned char* frame, int length) {
    return QelUart_CheckLesk(frame, length);
}

unsigned short CQel_Uart::CalcVamoCheckSum(unsigned char* header, unsigned char* payload,
                                           int count) {
    return QelUart_VamoChecksum(header, payload, count);
}

int CQel_Uart::Check_Vamo(unsigned char* frame, int payloadCount) {
    return QelUart_CheckVamo(frame, payloadCount);
}
