// A host as a user writes one: constructs a port on the stack and on the
// heap, lists ports and reads nothing queued.
#include <qel_uart/qel_uart.h>

#include <cstdio>

int main() {
    CQel_Uart port;
    unsigned char ports[16] = {};
    unsigned short count = port.GetPortCount(ports);
    unsigned char frame[1024];
    unsigned short got = port.ReadPortData(frame, sizeof frame);
    CPortBase* heap = new CQel_Uart(port);
    int open = static_cast<CQel_Uart*>(heap)->IsOpen();
    delete heap;
    std::printf("open=%d queued=%u ports=%u\n", open, got, count);
    return (port.IsOpen() == 0 && got == 0 && open == 0) ? 0 : 1;
}
