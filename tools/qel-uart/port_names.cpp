#include "port_names.h"

#include <qel_uart/qel_uart_ext.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "tool.h"

namespace tool {

namespace {

bool LooksLikePath(const std::string& text) {
    return text.find('/') != std::string::npos || text.find('\\') != std::string::npos;
}

}  // namespace

std::string Port::Label() const { return number != 0 ? name + " (" + device.path + ")" : name; }

Port ParsePort(const std::string& text) {
    Port port;
    if (LooksLikePath(text)) {
        port.open = text;
        port.name = text;
        port.device = {text, "path"};
        return port;
    }
    std::string digits = text;
    if (digits.size() > 3 && std::toupper(static_cast<unsigned char>(digits[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(digits[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(digits[2])) == 'M') {
        digits = digits.substr(3);
    }
    bool numeric = !digits.empty() && digits.size() <= 3;
    for (char c : digits) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
    const int number = numeric ? std::stoi(digits) : -1;
    if (number < 1 || number > kMaxPort) {
        throw Failure(kExitUsage, "bad port '" + text + "': give a COM port number from 1 to " +
                                      std::to_string(kMaxPort) +
                                      " (5 or COM5) or a device path (/dev/ttyUSB0)");
    }
    port.number = number;
    port.open = "\\\\.\\COM" + std::to_string(number);
    port.name = PortName(number);
    port.device = ResolveDevice(number);
    return port;
}

std::string PortName(int port) { return "COM" + std::to_string(port); }

void OpenLine(CQel_Uart& object, const Port& port, bool receive) {
    const bool opened = receive ? QelUart_OpenPortPath(&object, port.open.c_str()) == 1
                                : qel_uart::Open(object, port.open.c_str()) == 1;
    if (!opened) {
        throw Failure(kExitLine, "cannot open " + port.Label() + ": " +
                                     WhyNotOpen(port.device, port.number));
    }
    // Only a terminal takes line settings. The library opens nothing else on
    // Linux; on Windows a file opens as well and would take every frame
    // without a word.
    if (!object.SetState(115200, 8, 0, 2)) {
        if (receive) object.ClosePort();
        object.Close();
        throw Failure(kExitLine, port.Label() + " is not a serial line: it takes no line settings "
                                                "(not a terminal device)");
    }
    if (!receive) {
        // OpenKnownPort's time-outs and its pause for a device that wakes up
        // when DTR rises; QelUart_OpenPortPath makes both itself.
        object.SetTimeout(300);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        object.SetTimeout(900);
    }
}

}  // namespace tool
