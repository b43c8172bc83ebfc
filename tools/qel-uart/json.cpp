/*
 * Builds a JSON object by appending to one string. Each field method calls Key, which places the
 * comma and the quoted name, and then adds its value; Str supplies the closing brace.
 */
#include "json.h"

#include <cstdio>

namespace tool {

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned char, so that bytes from 0x80 are not negative and mistaken for control
    // characters below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    // Bytes from 0x80 pass as they are: device strings are UTF-8.
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

void JsonLine::Key(const char* key) {
    // The body starts as "{", so a size over 1 means that a field is already there.
    if (body_.size() > 1) body_ += ",";
    body_ += Quoted(key) + ":";
}

JsonLine& JsonLine::Text(const char* key, const std::string& value) {
    Key(key);
    body_ += Quoted(value);
    return *this;
}

JsonLine& JsonLine::Number(const char* key, long long value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Bool(const char* key, bool value) {
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::Null(const char* key) {
    Key(key);
    body_ += "null";
    return *this;
}

}  // namespace tool
