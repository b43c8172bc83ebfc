/*
 * Takes frames one at a time from a running port and turns each into a line of output. NextFrame
 * alternates between reading and waiting until a read yields bytes or the wait ends for a reason
 * other than a frame. FrameLine puts the bytes through both checks and writes the resulting
 * verdict as text or JSON. The two share no state: the caller owns the buffer and hands it from
 * one to the other.
 */
#include "receive.h"

#include <qel_uart/qel_uart_ext.h>

#include <chrono>
#include <cstdio>

#include "console.h"
#include "frames.h"
#include "json.h"

namespace tool {

unsigned short NextFrame(CQel_Uart& port, unsigned char* buffer, unsigned long timeoutMs,
                         int* why) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const unsigned short length = port.ReadPortData(buffer, kReadBuffer);
        if (length != 0) {
            if (why != nullptr) *why = QEL_WAIT_FRAME;
            return length;
        }
        const auto now = std::chrono::steady_clock::now();
        // Each round waits only for what remains: 120 ms into a 500 ms time-out, about 380 ms.
        // Past the deadline it is 0, since a negative count would turn into a huge unsigned one.
        const unsigned long left =
            now >= deadline ? 0
                            : static_cast<unsigned long>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                      .count());
        // Another thread may take the frame the wait saw: then wait again.
        const int woken = QelUart_WaitForFrame(&port, left);
        if (woken != QEL_WAIT_FRAME) {
            if (why != nullptr) *why = woken;
            return 0;
        }
    }
}

std::string FrameLine(const std::string& port, const unsigned char* frame, unsigned short length,
                      bool json, const char* event) {
    const Verdicts verdicts = Check(frame, length);
    const Verdict verdict = Classify(verdicts.lesk, verdicts.vamo, frame, length);
    if (json) {
        return JsonLine()
            .Text("event", event)
            .Text("time", IsoTimestamp())
            .Text("port", port)
            .Number("length", length)
            .Text("hex", FormatHex(frame, length))
            .Text("check", verdict.check)
            .Bool("good", verdict.good)
            .Bool("lesk", verdicts.lesk)
            .Bool("vamo", verdicts.vamo)
            .Str();
    }
    char head[64];
    std::snprintf(head, sizeof head, "  %4u bytes  ", length);
    return Timestamp() + "  " + port + head + FormatHex(frame, length) + "  " +
           FormatVerdict(verdict);
}

}  // namespace tool
