/*
 * Converts between command-line hex text and bytes. ParseHex scans each word group by group,
 * checks a whole group before it stores any of its bytes, and throws Failure through BadWord at
 * the first fault, so a caller never gets a partial result.
 */
#include "hex.h"

#include <cstdio>

#include "tool.h"

namespace tool {

namespace {

// Returns -1 for anything but a hex digit, which ParseHex tests before it combines digits.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '-'; }

[[noreturn]] void BadWord(const std::string& word, const std::string& why) {
    throw Failure(kExitUsage, "bad hex '" + word + "': " + why);
}

}  // namespace

Bytes ParseHex(const std::vector<std::string>& words) {
    Bytes bytes;
    for (const std::string& word : words) {
        // Digits of one group: a run between separators. Each group is whole
        // pairs, so "7E0" is refused rather than read as 7E 00 or 07 E0.
        std::size_t at = 0;
        while (at < word.size()) {
            if (IsSeparator(word[at])) {
                ++at;
                continue;
            }
            // The prefix counts only at the start of a group: "0x7E14" gives two bytes, while
            // "7E0x14" is refused at the 'x'.
            if (word[at] == '0' && at + 1 < word.size() && (word[at + 1] == 'x' || word[at + 1] == 'X')) {
                at += 2;
            }
            std::size_t start = at;
            while (at < word.size() && !IsSeparator(word[at])) {
                if (DigitValue(word[at]) < 0) {
                    BadWord(word, std::string("'") + word[at] + "' is not a hex digit");
                }
                ++at;
            }
            std::size_t digits = at - start;
            // Separators were skipped above and bad characters have thrown, so an empty group can
            // only follow a "0x".
            if (digits == 0) BadWord(word, "\"0x\" without digits");
            if (digits % 2 != 0) {
                BadWord(word, "odd number of hex digits (write each byte as two digits, e.g. 07)");
            }
            for (std::size_t i = start; i < at; i += 2) {
                // Both digits are known to be valid here: "7E" becomes 7 * 16 + 14 = 126.
                bytes.push_back(static_cast<unsigned char>(DigitValue(word[i]) * 16 + DigitValue(word[i + 1])));
            }
        }
    }
    // Reached with no words at all, or with words that hold only separators.
    if (bytes.empty()) throw Failure(kExitUsage, "no bytes given");
    return bytes;
}

std::string FormatHex(const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Hex16(unsigned value) {
    char text[8];
    // The mask keeps the low 16 bits, so the text is six characters and fits the buffer with its
    // terminator; 0x11C6A prints as 0x1C6A.
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

std::string Hex8(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

}  // namespace tool
