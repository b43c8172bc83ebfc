// A host as a user writes one: constructs a port on the stack and on the
// heap, lists ports, reads nothing queued, and computes and checks the
// checksums of a Vamo and a Lesk frame against values worked out by hand
// from their definitions; through the companion header, the version of the
// library it loaded and the port list.
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>

#include <cstdio>
#include <cstring>

namespace {

int g_failures = 0;

void Expect(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++g_failures;
}

}  // namespace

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
    Expect(port.IsOpen() == 0 && got == 0 && open == 0, "nothing open, nothing queued");

    // Vamo: the Internet checksum over 16-bit words taken low byte first,
    // with bytes 10 and 11 zero: 0x1C6A, stored low byte first.
    unsigned char vamo[15] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                              0x90, 0xA0, 0x00, 0x00, 0x01, 0x02, 0x03};
    unsigned short sum = port.CalcVamoCheckSum(vamo, vamo + 12, 3);
    std::printf("vamo checksum 0x%04X\n", sum);
    Expect(sum == 0x1C6A, "CalcVamoCheckSum of the Vamo frame is 0x1C6A");
    Expect(port.Check_Vamo(vamo, 3) == 0, "Check_Vamo refuses the frame before it is filled in");
    vamo[10] = static_cast<unsigned char>(sum & 0xFF);
    vamo[11] = static_cast<unsigned char>(sum >> 8);
    Expect(port.Check_Vamo(vamo, 3) == 1, "Check_Vamo accepts the filled-in frame");
    vamo[13] ^= 0x01;
    Expect(port.Check_Vamo(vamo, 3) == 0, "Check_Vamo refuses it with one bit changed");

    // Lesk, 20 bytes: the checksum covers byte 13 alone (0x10), so it is
    // 0x32 - 0x10 = 0x22; byte 18 is the marker 0x03.
    unsigned char lesk[20] = {0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                              0x10, 0, 0, 0, 0, 0x03, 0x22};
    Expect(port.CalcCheckSum(lesk + 13, 1) == 0x22, "CalcCheckSum of the covered byte is 0x22");
    Expect(port.Check_Lesk(lesk, 20) == 1, "Check_Lesk accepts the Lesk frame");
    lesk[18] = 0x04;
    Expect(port.Check_Lesk(lesk, 20) == 0, "Check_Lesk refuses it without its marker");

    const char* version = QelUart_Version(nullptr, nullptr, nullptr);
    std::printf("library %s\n", version);
    Expect(std::strcmp(version, QEL_UART_VERSION) == 0, "QelUart_Version is the headers' version");
    QelPortInfo listed[4];
    Expect(QelUart_ListPorts(listed, 4) >= 0, "QelUart_ListPorts links and answers");

    return g_failures == 0 ? 0 : 1;
}
