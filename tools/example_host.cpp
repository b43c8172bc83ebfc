// A small host, the one the README shows: starts receiving on a COM port,
// prints every frame that arrives with the verdicts of the two frame checks,
// and stops after a while.
//
//   qel-uart-example [COM number, 5 by default] [seconds, 5 by default]
//
// On Linux COM n is the device named by QEL_UART_COM<n>, else /dev/ttyS<n-1>;
// `qel-uart simulate` plays a device and prints the line to set.
#include <qel_uart/qel_uart.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void PrintFrame(CQel_Uart& port, unsigned char* frame, unsigned short length) {
    std::printf("%4u bytes ", length);
    for (unsigned short i = 0; i < length; ++i) std::printf(" %02X", frame[i]);
    // Every frame the reader delivers has 12 to 1024 bytes; Vamo counts the
    // bytes behind its 12-byte header.
    std::printf("  lesk=%s vamo=%s\n", port.Check_Lesk(frame, length) ? "good" : "bad",
                port.Check_Vamo(frame, length - 12) ? "good" : "bad");
}

}  // namespace

int main(int argc, char** argv) {
    int com = argc > 1 ? std::atoi(argv[1]) : 5;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    if (argc > 3 || com < 1 || com > 255 || !(seconds >= 0)) {
        std::fprintf(stderr, "usage: qel-uart-example [COM number 1-255] [seconds]\n");
        return 2;
    }

    CQel_Uart port;  // one object per process receives and sends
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

    // The reader queues what it reads every 10 ms, sometimes several frames
    // at once: take them all, into a buffer that holds the largest frame.
    unsigned char frame[1024];
    unsigned long frames = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        while (unsigned short length = port.ReadPortData(frame, sizeof frame)) {
            PrintFrame(port, frame, length);
            ++frames;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port.ClosePort();  // stops the reader and closes the line
    std::printf("%lu frames\n", frames);
    return 0;
}
