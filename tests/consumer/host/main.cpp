// A host as a user writes one: constructs a port on the stack and on the
// heap, lists ports and reads nothing queued; through the companion header,
// the library's version and its port list.
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>

#include <cstdio>
#include <cstring>

int main() {
    CQel_Uart port;
    unsigned char ports[16] = {};
    unsigned short count = port.GetPortCount(ports);
    unsigned char frame[1024];
    unsigned short got = port.ReadPortData(frame, sizeof frame);
    CPortBase* heap = new CQel_Uart(port);
    int open = static_cast<CQel_Uart*>(heap)->IsOpen();
    delete heap;
    const char* version = QelUart_Version(nullptr, nullptr, nullptr);
    QelPortInfo listed[4];
    const int found = QelUart_ListPorts(listed, 4);
    std::printf("open=%d queued=%u ports=%u version=%s listed=%d\n", open, got, count, version,
                found);
    return (port.IsOpen() == 0 && got == 0 && open == 0 &&
            std::strcmp(version, QEL_UART_VERSION) == 0 && found >= 0)
               ? 0
               : 1;
}
