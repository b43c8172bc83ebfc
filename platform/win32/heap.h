// The process heap of kernel32, used only by the Win32 backend: the library's
// memory and the freestanding runtime both live on it.
#ifndef QEL_UART_PLATFORM_WIN32_HEAP_H
#define QEL_UART_PLATFORM_WIN32_HEAP_H

#include "platform/kernel.h"

QEL_KERNEL_API HANDLE QEL_WINAPI GetProcessHeap();
QEL_KERNEL_API void* QEL_WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
QEL_KERNEL_API BOOL QEL_WINAPI HeapFree(HANDLE heap, DWORD flags, void* block);

#endif  // QEL_UART_PLATFORM_WIN32_HEAP_H
