// The port list of the companion API: each backend gathers what its system
// knows about the serial ports without opening any of them.
#ifndef QEL_UART_PLATFORM_PORT_LIST_H
#define QEL_UART_PLATFORM_PORT_LIST_H

#include "platform/core_primitives.h"
#include "qel_uart/qel_uart_ext.h"

// Fills up to `capacity` records in the order QelUart_ListPorts gives and
// returns how many ports there are. `root` (null or empty: the machine's
// own) is where the backend reads the system's tables, where it has any.
QEL_PLATFORM_API int QelListPorts(const char* root, QelPortInfo* ports, int capacity);

#endif  // QEL_UART_PLATFORM_PORT_LIST_H
