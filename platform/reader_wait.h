// How the reader thread waits for the line, as each platform decides.
//
// The reader either polls the line (a read that returns at once, then a
// 10 ms pause) or waits for input: its read waits up to a time-out for the
// first byte and returns as soon as one comes. Which of the two a new object
// uses, and how long one read may wait, are the platform's choices.
#ifndef QEL_UART_PLATFORM_READER_WAIT_H
#define QEL_UART_PLATFORM_READER_WAIT_H

#include "platform/core_primitives.h"
#include "platform/line.h"
#include "qel_uart/win32_types.h"

// 1 when a new object's reader waits for input, 0 when it polls.
QEL_PLATFORM_API int QelWakeOnInputByDefault();
// The longest, in milliseconds, that one waiting read may wait for its first
// byte before it returns with none; below MAXDWORD. A platform whose waits a
// stop always ends at once may make it as long as it likes; one whose driver
// may ignore the cancel keeps it short, since a stop then waits it out.
QEL_PLATFORM_API DWORD QelLongestInputWait();

// Opens the line that `path` names as QelLineOpen does, for an object whose
// reader waits for input (`readerWaits` 1) or polls (0). A backend may open
// the two kinds apart: the Win32 one opens a COM port for a waiting reader
// with overlapped I/O, so that its reads wait on the device itself and a
// send runs beside them; where nothing differs it is QelLineOpen.
QEL_PLATFORM_API HANDLE QelLineOpenForReader(const char* path, int readerWaits);
// The longest, in milliseconds, that one read of `line` may wait for its
// first byte: QelLongestInputWait, or longer on a line whose wait
// QelLineCancel ends at once whatever its driver does; below MAXDWORD.
QEL_PLATFORM_API DWORD QelLineLongestInputWait(HANDLE line);

// What QelWaitForDevice tells.
const int kDeviceChanged = 1;       // something changed where the device lives: look again
const int kDeviceTimedOut = 0;      // nothing changed in the time given
const int kDeviceCannotWatch = -1;  // the platform cannot watch it: returned at once
const int kDeviceCancelled = -2;    // CancelSynchronousIo on this thread ended the wait

// Waits up to `milliseconds` for the device named `name` (a path, or
// "\\.\COM<n>") to come back after it went away, as a reconnecting reader
// does; a CancelSynchronousIo on the calling thread ends the wait at once.
QEL_PLATFORM_API int QelWaitForDevice(const char* name, DWORD milliseconds);

// The step of the clock behind GetTickCount, in milliseconds.
QEL_PLATFORM_API DWORD QelClockStep();

#endif  // QEL_UART_PLATFORM_READER_WAIT_H
