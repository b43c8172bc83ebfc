// The port watch's source for the core on the in-memory line: the line is no
// port of the machine's (its list is empty), so there is nothing to watch and
// a watch cannot be opened.
#include "platform/port_watch.h"

QelWatchSource* QelWatchSourceOpen(const char*) { return nullptr; }
int QelWatchSourceWait(QelWatchSource*, DWORD) { return QEL_SOURCE_FAILED; }
void QelWatchSourceStop(QelWatchSource*) {}
void QelWatchSourceClose(QelWatchSource*) {}
