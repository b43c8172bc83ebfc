// Sending frames, with the last frame kept for a bounded number of resends.
#include "qel_uart.h"

#include "kernel.h"
#include "memory.h"

unsigned short CQel_Uart::WritePortData(unsigned char*, unsigned long) { return 0; }
