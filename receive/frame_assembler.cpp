// The frame assembler: turns chunks read from the line into whole frames.
#include "qel_uart.h"

#include "memory.h"

int CQel_Uart::CheckPacket(unsigned char*, unsigned short) { return 0; }
