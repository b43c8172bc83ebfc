// What the port watch of the companion API needs of each backend: a way to
// sleep until the serial ports may have changed, which a stop ends at once.
// The watch itself (listing again, comparing, handing out the changes) is
// the same on every platform, in port/port_watch.cpp.
#ifndef QEL_UART_PLATFORM_PORT_WATCH_H
#define QEL_UART_PLATFORM_PORT_WATCH_H

#include "platform/core_primitives.h"
#include "qel_uart/win32_types.h"

// A backend's source of "look again" (opaque to the core).
struct QelWatchSource;

// What QelWatchSourceWait tells.
#define QEL_SOURCE_LOOK 1      // the ports may have changed: list them again
#define QEL_SOURCE_QUIET 0     // nothing within the time
#define QEL_SOURCE_STOPPED -1  // QelWatchSourceStop was called
#define QEL_SOURCE_FAILED -2   // the system refused the wait

// The source for the ports below `root` (null or empty: the machine's own),
// or null when the system gives no way to watch them.
QEL_PLATFORM_API QelWatchSource* QelWatchSourceOpen(const char* root);

// Sleeps up to `milliseconds` (0xFFFFFFFF: no limit) until the ports may have
// changed; with 0 it only looks. Where the system tells of changes, the wait
// returns once the tree has settled, which may be up to a short settling time
// (QEL_SOURCE_SETTLE_MS) past the time given. Several threads may wait on
// one source at once.
QEL_PLATFORM_API int QelWatchSourceWait(QelWatchSource* source, DWORD milliseconds);

// Ends every wait on the source, now and later, with QEL_SOURCE_STOPPED. Any
// thread, beside the waits.
QEL_PLATFORM_API void QelWatchSourceStop(QelWatchSource* source);

// Frees the source; no wait may be in progress. Null is ignored.
QEL_PLATFORM_API void QelWatchSourceClose(QelWatchSource* source);

// The longest a change is let settle before the ports are listed again.
#define QEL_SOURCE_SETTLE_MS 20

#endif  // QEL_UART_PLATFORM_PORT_WATCH_H
