// A small host, the one the README shows: starts receiving on a COM port,
// prints every frame that arrives with the verdicts of the two frame checks,
// and stops after a while.
//
//   qel-uart-example [COM number, 5 by default] [seconds, 5 by default]
//
// On Linux COM n is the device named by QEL_UART_COM<n>, else /dev/ttyS<n-1>;
// `qel-uart simulate` plays a device and prints the line to set.
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

void PrintFrame(CQel_Uart& port, unsigned char* frame, unsigned short length) {
    std::printf("%4u bytes ", length);
    for (unsigned short i = 0; i < length; ++i) std::printf(" %02X", frame[i]);
    // Every frame the reader delivers has 12 to 1024 bytes; Vamo counts the
    // bytes behind its 12-byte header.
    std::printf("  lesk=%s vamo=%s\n", qel_uart::Check_Lesk(port, frame, length) ? "good" : "bad",
                qel_uart::Check_Vamo(port, frame, length - 12) ? "good" : "bad");
}

}  // namespace

int main(int argc, char** argv) {
    int com = argc > 1 ? std::atoi(argv[1]) : 5;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    if (argc > 3 || com < 1 || com > 255 || !(seconds >= 0)) {
        std::fprintf(stderr, "usage: qel-uart-example [COM number 1-255] [seconds]\n");
        return 2;
    }

    CQel_Uart port;  // one object per line
    port.OpenPort(static_cast<unsigned char>(com));  // 115200 bit/s, 8N2; starts the reader
    if (!port.IsOpen()) {
        // OpenPort reports 1 all the same; IsOpen tells whether a line is open.
        port.ClosePort();
        unsigned char ports[16] = {};
        unsigned short count = port.GetPortCount(ports);
        std::fprintf(stderr, "COM%d cannot be opened; ports that can:", com);
        for (unsigned short i = 0; i < count; ++i) std::fprintf(stderr, " COM%u", ports[i]);
        std::fprintf(stderr, "%s\n", count ? "" : " none");
        return 3;
    }
    std::printf("receiving on COM%d for %g s\n", com, seconds);

    // The wait returns as soon as the reader has queued a frame; one pass of
    // the reader may queue several, so all are taken, into a buffer that
    // holds the largest frame.
    unsigned char frame[1024];
    unsigned long frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int why = QEL_WAIT_TIMEOUT;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        why = QelUart_WaitForFrame(&port, static_cast<unsigned long>(left.count()) + 1);
        if (why != QEL_WAIT_FRAME) break;  // the time is up, or the device hung up
        while (unsigned short length = port.ReadPortData(frame, sizeof frame)) {
            PrintFrame(port, frame, length);
            ++frames;
        }
    }
    QelCounters counters;
    QelUart_GetCounters(&port, &counters);
    port.ClosePort();  // stops the reader and closes the line
    std::printf("%lu frames; %lu bytes made no frame\n", frames,
                static_cast<unsigned long>(counters.dwBytesDropped));
    if (why == QEL_WAIT_HUNG_UP) {
        std::fprintf(stderr, "COM%d hung up\n", com);
        return 3;
    }
    return 0;
}
