// The companion API (qel_uart_ext.h): version, port list, receiving on a
// device path, and the line's hang-up.
#include "qel_uart/qel_uart_ext.h"

#include "companion.h"
#include "kernel.h"
#include "port_list.h"

const char* QEL_UART_CALL QelUart_Version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = QEL_UART_VERSION_MAJOR;
    if (minor != nullptr) *minor = QEL_UART_VERSION_MINOR;
    if (patch != nullptr) *patch = QEL_UART_VERSION_PATCH;
    return QEL_UART_VERSION;
}

int QEL_UART_CALL QelUart_ListPorts(QelPortInfo* ports, int capacity) {
    return QelUart_ListPortsUnder(nullptr, ports, capacity);
}

int QEL_UART_CALL QelUart_ListPortsUnder(const char* root, QelPortInfo* ports, int capacity) {
    if (ports == nullptr || capacity < 0) capacity = 0;
    return QelListPorts(root, capacity > 0 ? ports : nullptr, capacity);
}

int QEL_UART_CALL QelUart_OpenPortPath(CQel_Uart* port, const char* path) {
    if (port == nullptr || path == nullptr) return 0;
    if (!QelUartCompanion::MayStart(*port)) return 0;
    // As OpenPort does, a line the host opened itself is closed first; one
    // that cannot be closed is not replaced.
    if (!port->Close()) return 0;
    if (!port->Open(const_cast<char*>(path))) return 0;
    // OpenCommPort's settings and time-outs, and OpenKnownPort's pause for a
    // device that wakes up on DTR.
    port->SetState(115200, 8, 0, 2);
    port->SetTimeout(300);
    Sleep(50);
    port->SetTimeout(900);
    QelUartCompanion::StartReader(*port);
    return 1;
}

int QEL_UART_CALL QelUart_LineHungUp(const CQel_Uart* port) {
    if (port == nullptr) return 0;
    HANDLE line = QelUartCompanion::Line(*port);
    if (line == INVALID_HANDLE_VALUE) return 0;
    // A read of no bytes takes nothing from the line (the reader thread may
    // be reading beside it) and fails only once the device has gone.
    unsigned char none = 0;
    DWORD count = 0;
    return ReadFile(line, &none, 0, &count, nullptr) ? 0 : 1;
}
