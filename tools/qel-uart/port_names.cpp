#include "port_names.h"

#include <cctype>

#include "tool.h"

namespace tool {

int ParsePort(const std::string& text) {
    std::string digits = text;
    if (digits.size() > 3 && std::toupper(static_cast<unsigned char>(digits[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(digits[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(digits[2])) == 'M') {
        digits = digits.substr(3);
    }
    bool numeric = !digits.empty() && digits.size() <= 3;
    for (char c : digits) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
    const int port = numeric ? std::stoi(digits) : -1;
    if (port < 1 || port > kMaxPort) {
        throw Failure(kExitUsage, "bad port '" + text + "': give a COM port number from 1 to " +
                                      std::to_string(kMaxPort) + ", e.g. 5 or COM5");
    }
    return port;
}

std::string PortName(int port) { return "COM" + std::to_string(port); }

void FailToOpen(int port) {
    const Device device = ResolveDevice(port);
    throw Failure(kExitLine, "cannot open " + PortName(port) + " (" + device.path +
                                 "): " + WhyNotOpen(port));
}

}  // namespace tool
