// Libraries of the system folder, loaded at run time so that the DLL's
// import table names kernel32 alone.
#ifndef QEL_UART_PLATFORM_WIN32_SYSTEM_LIBRARY_H
#define QEL_UART_PLATFORM_WIN32_SYSTEM_LIBRARY_H

#include "platform/kernel.h"

// Loads the library `name` ("setupapi.dll") by its full path in the system
// folder: a DLL of the same name beside the host or in the current folder is
// never taken instead. Null when it cannot be loaded.
HANDLE QelLoadSystemLibrary(const char* name);

#endif  // QEL_UART_PLATFORM_WIN32_SYSTEM_LIBRARY_H
