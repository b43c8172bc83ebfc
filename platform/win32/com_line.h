// The calls of a COM port through kernel32 (com_line.cpp, and the port's
// timing in memory.cpp) under names of their own in the Windows builds,
// where two kinds of line sit behind the line interface: line_kinds.cpp
// gives the interface's names (platform/line.h) to a dispatch by the handle,
// to these calls or to a network line's (net_line.h).
//
// com_line.cpp and memory.cpp include this header, and there, in the
// Windows builds, the interface's names stand for these; line_kinds.cpp
// defines QEL_LINE_KINDS first and sees the declarations alone. Elsewhere
// (the fake's unit tests) com_line.cpp defines the interface itself.
#ifndef QEL_UART_PLATFORM_WIN32_COM_LINE_H
#define QEL_UART_PLATFORM_WIN32_COM_LINE_H

#include "platform/line.h"

QEL_PLATFORM_API HANDLE QelComLineOpen(const char* path);
QEL_PLATFORM_API HANDLE QelComLineOpenForReader(const char* path, int readerWaits);
QEL_PLATFORM_API DWORD QelComLineLongestInputWait(HANDLE line);
QEL_PLATFORM_API BOOL QelComLineClose(HANDLE line);
QEL_PLATFORM_API BOOL QelComLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got);
QEL_PLATFORM_API BOOL QelComLineWrite(HANDLE line, const void* bytes, DWORD count,
                                      DWORD* written);
QEL_PLATFORM_API BOOL QelComLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs);
QEL_PLATFORM_API BOOL QelComLineCancel(HANDLE line, HANDLE thread);
QEL_PLATFORM_API BOOL QelComLineGetSettings(HANDLE line, QelLineSettings* held);
QEL_PLATFORM_API BOOL QelComLineConfigure(HANDLE line, const QelLineSettings* asked);
QEL_PLATFORM_API BOOL QelComLineSetModem(HANDLE line, QelModemLine which, int on);
QEL_PLATFORM_API BOOL QelComLineSetBreak(HANDLE line, int on);
QEL_PLATFORM_API BOOL QelComLineDiscardInput(HANDLE line);
QEL_PLATFORM_API BOOL QelComLineClearErrors(HANDLE line);
QEL_PLATFORM_API BOOL QelComLineAnswers(HANDLE line);
QEL_PLATFORM_API DWORD QelComLineDeliveryPeriod(HANDLE line);
QEL_PLATFORM_API DWORD QelComLinePacketBytes(HANDLE line);
QEL_PLATFORM_API DWORD QelComLineBytesLost(HANDLE line);

#endif  // QEL_UART_PLATFORM_WIN32_COM_LINE_H

#if defined(_WIN32) && !defined(QEL_LINE_KINDS) && !defined(QelLineOpen)
#define QelLineOpen QelComLineOpen
#define QelLineOpenForReader QelComLineOpenForReader
#define QelLineLongestInputWait QelComLineLongestInputWait
#define QelLineClose QelComLineClose
#define QelLineRead QelComLineRead
#define QelLineWrite QelComLineWrite
#define QelLineSetWaits QelComLineSetWaits
#define QelLineCancel QelComLineCancel
#define QelLineGetSettings QelComLineGetSettings
#define QelLineConfigure QelComLineConfigure
#define QelLineSetModem QelComLineSetModem
#define QelLineSetBreak QelComLineSetBreak
#define QelLineDiscardInput QelComLineDiscardInput
#define QelLineClearErrors QelComLineClearErrors
#define QelLineAnswers QelComLineAnswers
#define QelLineDeliveryPeriod QelComLineDeliveryPeriod
#define QelLinePacketBytes QelComLinePacketBytes
#define QelLineBytesLost QelComLineBytesLost
#endif
