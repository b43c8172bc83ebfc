// The reader thread and the host's frame read-out.
#include "qel_uart.h"

#include "kernel.h"
#include "memory.h"

unsigned long QEL_WINAPI CQel_Uart::ReadData_Thread(void*) { return 0xFFFFFFFFu; }

unsigned short CQel_Uart::ReadPortData(unsigned char*, unsigned long) { return 0; }
