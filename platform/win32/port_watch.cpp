// The port watch's source on Windows: the kernel tells no one when a DOS
// device name comes or goes without the setup or window services, which the
// DLL does not import, so a waiting watch looks at the COM names again every
// kLookPeriod. The stop is an event that every wait also waits on.
#include "platform/kernel.h"
#include "platform/port_watch.h"

struct QelWatchSource {
    HANDLE stop;  // manual reset: once set, it stays set
};

namespace {

// Often enough that a plugged-in adapter is told within a quarter second, and
// seldom enough that a waiting host costs little: one look is one
// QueryDosDevice per COM number.
const DWORD kLookPeriod = 250;

}  // namespace

QelWatchSource* QelWatchSourceOpen(const char*) {
    QelWatchSource* source = static_cast<QelWatchSource*>(QelAlloc(sizeof(QelWatchSource)));
    if (source == nullptr) return nullptr;
    source->stop = CreateEventA(nullptr, 1, 0, nullptr);
    if (source->stop == nullptr) {
        QelFree(source);
        return nullptr;
    }
    return source;
}

// Each period ends with a look; a time-out shorter than the period ends with
// one at its end, and a wait of 0 looks at once.
int QelWatchSourceWait(QelWatchSource* source, DWORD milliseconds) {
    const DWORD wait = milliseconds < kLookPeriod ? milliseconds : kLookPeriod;
    const DWORD woken = WaitForSingleObject(source->stop, wait);
    if (woken == WAIT_OBJECT_0) return QEL_SOURCE_STOPPED;
    if (woken != WAIT_TIMEOUT) return QEL_SOURCE_FAILED;
    return QEL_SOURCE_LOOK;
}

void QelWatchSourceStop(QelWatchSource* source) { SetEvent(source->stop); }

void QelWatchSourceClose(QelWatchSource* source) {
    if (source == nullptr) return;
    CloseHandle(source->stop);
    QelFree(source);
}
