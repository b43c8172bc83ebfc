#include "receive.h"

#include <qel_uart/qel_uart_ext.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "console.h"
#include "frames.h"
#include "json.h"

namespace tool {

unsigned short NextFrame(CQel_Uart& port, unsigned char* buffer, unsigned long timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const unsigned short length = port.ReadPortData(buffer, kReadBuffer);
        if (length != 0 || std::chrono::steady_clock::now() >= deadline) return length;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string FrameLine(const std::string& port, const unsigned char* frame, unsigned short length,
                      bool json, const char* event) {
    const Verdicts verdicts = Check(frame, length);
    if (json) {
        return JsonLine()
            .Text("event", event)
            .Text("time", Timestamp())
            .Text("port", port)
            .Number("length", length)
            .Text("hex", FormatHex(frame, length))
            .Bool("lesk", verdicts.lesk)
            .Bool("vamo", verdicts.vamo)
            .Str();
    }
    char head[64];
    std::snprintf(head, sizeof head, "  %4u bytes  ", length);
    return Timestamp() + "  " + port + head + FormatHex(frame, length) + "  " +
           FormatVerdicts(verdicts);
}

}  // namespace tool
