// What the companion functions need of the port object beyond its public
// operations: the class names this struct its friend.
#ifndef QEL_UART_PORT_COMPANION_H
#define QEL_UART_PORT_COMPANION_H

#include "qel_uart/qel_uart.h"

struct QelUartCompanion {
    // The two halves of OpenPort around opening the line. MayStart: 1 when
    // the object is stopped and no reader of an earlier start is left (one
    // that has ended is collected). StartReader: resets the stop handshake
    // and starts the reader thread.
    static int MayStart(CQel_Uart& port);
    static void StartReader(CQel_Uart& port);
    static HANDLE Line(const CQel_Uart& port) { return port.m_hPort; }
    static CPacketPool* Pool(const CQel_Uart& port) { return port.m_pRxPool; }
};

#endif  // QEL_UART_PORT_COMPANION_H
