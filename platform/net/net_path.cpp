// Network paths (net_path.h), read without the C++ library.
#include "platform/net/net_path.h"

#include "platform/core_primitives.h"

namespace qel_net {
namespace {

// Only ASCII letters change, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` begins with `prefix` (lower case), in any case.
bool StartsWith(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        // The terminator of a shorter `text` differs from every prefix character, so "tcp:/" fails
        // here and nothing past its end is read.
        if (Lower(*text) != *prefix) return false;
    }
    return true;
}

size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// The scheme of a network path: its length, 0 for neither of the two.
size_t SchemeLength(const char* path, bool* telnet) {
    if (StartsWith(path, "rfc2217://")) {
        *telnet = true;
        // The length of the prefix just matched; ParseNetworkPath adds it to `path` to reach HOST,
        // so the two must change together.
        return 10;
    }
    if (StartsWith(path, "tcp://")) {
        *telnet = false;
        return 6;
    }
    return 0;
}

// The colon and percent sign are let through for IPv6 hosts; Split has already taken off the
// brackets.
bool HostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
}

// A piece of the path.
struct Span {
    const char* at;
    size_t length;
};

// Splits HOST:PORT at its colon (after the brackets of an IPv6 host).
const char* Split(const char* rest, size_t length, Span* host, Span* port) {
    for (size_t i = 0; i < length; ++i) {
        const char c = rest[i];
        // Looked for in the whole rest before splitting, so these characters are refused inside
        // brackets and in the port too.
        if (c == '@' || c == '/' || c == '?' || c == '#') {
            return "a network path has no user, path or query, only HOST:PORT";
        }
    }
    size_t colon = 0;
    if (length > 0 && rest[0] == '[') {
        size_t close = 1;
        while (close < length && rest[close] != ']') ++close;
        if (close == length) return "the host's [ is not closed";
        if (close + 1 >= length || rest[close + 1] != ':') return "no port after the host";
        *host = {rest + 1, close - 1};
        // For "[::1]:23", `close` is 4, the host is the 3 characters from index 1, `colon` is 5
        // and the port is the 2 characters from index 6.
        colon = close + 1;
    } else {
        // `length` stands for no colon found, since no index reaches it.
        colon = length;
        // `i` runs one past the index looked at, so the unsigned counter stops at 0 without
        // wrapping.
        for (size_t i = length; i > 0; --i) {
            if (rest[i - 1] == ':') {
                colon = i - 1;
                break;
            }
        }
        if (colon == length) return "no port after the host";
        *host = {rest, colon};
        for (size_t i = 0; i < colon; ++i) {
            // The last colon was taken as the port's, so an earlier one means a bare IPv6 host, as
            // in "::1:23".
            if (rest[i] == ':') return "an IPv6 host goes in brackets";
        }
    }
    *port = {rest + colon + 1, length - colon - 1};
    return nullptr;
}

// What is wrong with the HOST:PORT part of a network path; null when
// nothing is.
const char* AddressFault(const char* rest, NetAddress& address) {
    Span host{};
    Span port{};
    if (const char* wrong = Split(rest, Length(rest), &host, &port)) return wrong;
    // Both ":23" and "[]:23" end here.
    if (host.length == 0) return "no host";
    if (host.length > kHostMost) return "the host is longer than 253 characters";
    for (size_t i = 0; i < host.length; ++i) {
        if (!HostCharacter(host.at[i])) return "the host has a character no host name has";
    }
    if (port.length == 0) return "no port after the host";
    // Keeps `number` at 99999 or less and the digits within `address.port`; leading zeros count,
    // so "000023" is refused.
    if (port.length > kPortDigitsMost) return "the port has more than five digits";
    unsigned long number = 0;
    for (size_t i = 0; i < port.length; ++i) {
        const char c = port.at[i];
        if (c < '0' || c > '9') return "the port is not a number";
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number < 1 || number > 65535) return "the port is not between 1 and 65535";
    // Copied only after every check, so a refused path leaves both strings as ParseNetworkPath
    // emptied them.
    QelCopy(address.host, host.at, host.length);
    address.host[host.length] = '\0';
    QelCopy(address.port, port.at, port.length);
    address.port[port.length] = '\0';
    return nullptr;
}

}  // namespace

bool IsNetworkPath(const char* path) {
    bool telnet = false;
    return SchemeLength(path, &telnet) > 0;
}

bool ParseNetworkPath(const char* path, NetAddress& address, const char** fault) {
    address.telnet = false;
    address.host[0] = '\0';
    address.port[0] = '\0';
    const size_t scheme = SchemeLength(path, &address.telnet);
    const char* wrong = scheme == 0 ? "its scheme is neither rfc2217:// nor tcp://"
                                    : AddressFault(path + scheme, address);
    // `*fault` is untouched on success; otherwise it points to a string literal, which nobody
    // frees.
    if (wrong != nullptr && fault != nullptr) *fault = wrong;
    return wrong == nullptr;
}

}  // namespace qel_net
