// A COM port opened with FILE_FLAG_OVERLAPPED, for an object whose reader
// waits for input: its reads wait on the device itself, a send runs beside
// a read under way, and a cancel ends the wait of one thread's call.
//
// Each such line has a record of its own (events and OVERLAPPED records for
// the calls under way on it), found by the line's handle, allocated with
// QelAlloc at the open and released at the close, or after it by the last
// call still under way. The line's calls in com_line.cpp come here for a
// line that has a record.
#ifndef QEL_UART_PLATFORM_WIN32_OVERLAPPED_LINE_H
#define QEL_UART_PLATFORM_WIN32_OVERLAPPED_LINE_H

#include "qel_uart/win32_types.h"

#include "platform/kernel.h"
#include "platform/win32/comm.h"

// The longest first-byte wait of one read on such a line: a minute. A stop
// ends the wait at once (QelOverlappedCancel), so its length costs nothing
// but the delay before a host's switch back to polling takes effect.
const DWORD kQelOverlappedLongestWait = 60000;

// Whether a waiting reader's line is opened overlapped: 1 in the Windows
// builds; the fake's switch in the unit tests (off unless a test turns it
// on, so that the synchronous waiting reader keeps its tests).
int QelOverlappedLinesAllowed();

// Opens `path` overlapped, with its record, into `*line` (INVALID_HANDLE_VALUE
// when the open fails, with the system's reason). False, with nothing
// opened, when no record could be made: the caller opens the line as usual.
bool QelOverlappedOpen(const char* path, HANDLE* line);
// Whether `line` was opened overlapped and has its record.
bool QelOverlappedIs(HANDLE line);

// The line calls of line.h on such a line, from any thread: each returns -1
// for a line without a record, and otherwise what the line call returns. A
// close releases the record once no call is under way on it any more.
int QelOverlappedRead(HANDLE line, void* buffer, DWORD size, DWORD* got);
int QelOverlappedWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written);
int QelOverlappedSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs);
int QelOverlappedCancel(HANDLE line, HANDLE thread);
int QelOverlappedAnswers(HANDLE line);
int QelOverlappedClose(HANDLE line);

// Releases every record without touching the handles: for the fake, whose
// reset forgets every handle at once.
void QelForgetOverlappedLines();

#endif  // QEL_UART_PLATFORM_WIN32_OVERLAPPED_LINE_H
