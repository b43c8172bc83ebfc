// Bytes written as hexadecimal on the command line and in the output.
#ifndef QEL_UART_TOOL_HEX_H
#define QEL_UART_TOOL_HEX_H

#include <cstddef>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<unsigned char>;

// Parses the words of a command line into bytes. Each word holds pairs of
// hex digits, either run together ("7E0014") or apart ("7E 00 14", "7E:00:14",
// "7e,00,14"); a pair may carry "0x" ("0x7E"). Throws Failure (usage) naming
// the word and what is wrong with it: a character that is not a hex digit, an
// odd number of digits, or no bytes at all.
Bytes ParseHex(const std::vector<std::string>& words);

// "7E 00 14": upper-case pairs separated by single spaces.
std::string FormatHex(const unsigned char* bytes, std::size_t count);
inline std::string FormatHex(const Bytes& bytes) { return FormatHex(bytes.data(), bytes.size()); }

// "0x1C6A", "0x22".
std::string Hex16(unsigned value);
std::string Hex8(unsigned value);

}  // namespace tool

#endif  // QEL_UART_TOOL_HEX_H
