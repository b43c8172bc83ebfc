// The tool's machine-readable output: one JSON object a line.
#ifndef QEL_UART_TOOL_JSON_H
#define QEL_UART_TOOL_JSON_H

#include <string>

namespace tool {

// Builds one object, fields in the order added.
class JsonLine {
public:
    JsonLine& Text(const char* key, const std::string& value);
    JsonLine& Number(const char* key, long long value);
    JsonLine& Bool(const char* key, bool value);
    JsonLine& Null(const char* key);
    // "{...}" without a line end.
    std::string Str() const { return body_ + "}"; }

private:
    void Key(const char* key);
    std::string body_ = "{";
};

}  // namespace tool

#endif  // QEL_UART_TOOL_JSON_H
