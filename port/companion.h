// What the companion functions need of the port object beyond its public
// operations: the class names this struct its friend.
#ifndef QEL_UART_PORT_COMPANION_H
#define QEL_UART_PORT_COMPANION_H

#include "qel_uart/qel_uart.h"

struct QelUartCompanion {
    // The second half of OpenPort, once the line is open (or failed to
    // open): resets the stop handshake and starts the reader thread.
    static void StartReader(CQel_Uart& port);
    static int Started(const CQel_Uart& port) { return port.m_bStarted; }
    static HANDLE Line(const CQel_Uart& port) { return port.m_hPort; }
};

#endif  // QEL_UART_PORT_COMPANION_H
