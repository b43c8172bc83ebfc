// A small host: constructs a port, lists the COM ports that can be opened and
// shows that nothing is queued.
#include <qel_uart/qel_uart.h>

#include <cstdio>

int main() {
    CQel_Uart port;
    unsigned char ports[16] = {};
    unsigned short count = port.GetPortCount(ports);
    std::printf("COM ports that can be opened: %u\n", count);
    for (unsigned short i = 0; i < count; ++i) std::printf("  COM%u\n", ports[i]);
    unsigned char frame[1024];
    std::printf("frames queued: %u\n", port.ReadPortData(frame, sizeof frame) ? 1u : 0u);
    return 0;
}
