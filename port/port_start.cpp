// Starting and stopping receiving on a numbered COM port.
#include "qel_uart.h"

#include "kernel.h"
#include "memory.h"

int CQel_Uart::OpenPort(unsigned char port) {
    m_nPortNumber = port;
    return 1;
}

int CQel_Uart::ClosePort() {
    if (!m_bStarted) return 0;
    m_bStarted = 0;
    return 0;
}
