// Taking frames from a started port with a time-out, for the commands that
// receive (monitor, send --answer).
#ifndef QEL_UART_TOOL_RECEIVE_H
#define QEL_UART_TOOL_RECEIVE_H

#include <string>

class CQel_Uart;

namespace tool {

// A node holds up to 2048 bytes; the library completes frames of at most
// 1024, but a buffer as large as a node takes any frame the pool can hold.
constexpr unsigned long kReadBuffer = 2048;

// Copies the next frame into `buffer` (kReadBuffer bytes) and returns its
// length, waiting up to `timeoutMs` for one (QelUart_WaitForFrame); 0 when
// none came, with why in `why` (a QEL_WAIT_ value) when it is not null.
unsigned short NextFrame(CQel_Uart& port, unsigned char* buffer, unsigned long timeoutMs,
                         int* why = nullptr);

// One line of frame output: time, port, length, bytes, the verdict of the
// check the frame carries (Classify), as text or as a JSON object with
// "event" set to `event` (and both checks' verdicts besides).
std::string FrameLine(const std::string& port, const unsigned char* frame, unsigned short length,
                      bool json, const char* event);

}  // namespace tool

#endif  // QEL_UART_TOOL_RECEIVE_H
