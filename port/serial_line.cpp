// Opening, configuring, flushing, probing and closing the serial line.
#include "qel_uart.h"

#include "kernel.h"
#include "memory.h"

int CQel_Uart::Open(char* const) { return 0; }

int CQel_Uart::Close() {
    if (m_hPort == INVALID_HANDLE_VALUE) return 1;
    if (!CloseHandle(m_hPort)) return 0;
    m_hPort = INVALID_HANDLE_VALUE;
    m_szPortName[0] = '\0';
    return 1;
}

int CQel_Uart::CleanUp() { return 0; }

int CQel_Uart::SetState(unsigned long, unsigned char, unsigned char, unsigned char) {
    return 0;
}

int CQel_Uart::SetTimeout(unsigned long value) {
    m_dwTimeout = static_cast<DWORD>(value);
    return 0;
}

int CQel_Uart::OpenKnownPort(int, unsigned long, unsigned char, unsigned char,
                             unsigned char, int) {
    return 0;
}

int CQel_Uart::OpenCommPort(unsigned long, unsigned char, unsigned char, unsigned char,
                            int) {
    return 0;
}

unsigned short CQel_Uart::GetPortCount(unsigned char*) { return 0; }
