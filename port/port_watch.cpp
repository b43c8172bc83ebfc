// The port watch of the companion API (qel_uart_ext.h): the backend's source
// says when the ports may have changed; the watch then lists them again,
// compares the list with the last one by path and queues what arrived and
// what left, for the waiters to take. The same on every platform.
#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/port_list.h"
#include "platform/port_watch.h"

struct QelPortWatch {
    QelWatchSource* source;
    // Guards everything below; held while listing, never while waiting.
    CRITICAL_SECTION lock;
    // The host's reference, until the close, and one for each wait in
    // progress: the last to drop its reference frees the watch.
    int references;
    volatile int stopped;
    char* root;
    // The ports at the last look.
    QelPortInfo* known;
    int knownCount;
    // Changes found and not yet handed out, oldest first.
    QelPortChange* pending;
    int pendingCount;
    int pendingRoom;
};

namespace {

// Room for the first list; a machine with more ports takes a second list.
const int kFirstListRoom = 16;
// A list that keeps growing between two calls is taken this many times at
// most (ports plugged in faster than they can be listed).
const int kListAttempts = 4;

bool SamePath(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool Lists(const QelPortInfo* ports, int count, const char* path) {
    for (int i = 0; i < count; ++i) {
        if (SamePath(ports[i].szPath, path)) return true;
    }
    return false;
}

char* CopyText(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    char* copy = static_cast<char*>(QelAlloc(length + 1));
    if (copy != nullptr) QelCopy(copy, text, length + 1);
    return copy;
}

// The ports as the list gives them now, in a block of QelAlloc (null when
// the memory cannot be had), their number in `count`.
QelPortInfo* ListNow(const char* root, int* count) {
    int room = kFirstListRoom;
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        QelPortInfo* ports = static_cast<QelPortInfo*>(QelAlloc(sizeof(QelPortInfo) * room));
        if (ports == nullptr) return nullptr;
        const int listed = QelListPorts(root, ports, room);
        if (listed <= room) {
            *count = listed;
            return ports;
        }
        QelFree(ports);
        room = listed + kFirstListRoom;
    }
    return nullptr;
}

// Makes room for `more` pending changes. False when the memory cannot be had.
bool PendingRoom(QelPortWatch* watch, int more) {
    const int needed = watch->pendingCount + more;
    if (needed <= watch->pendingRoom) return true;
    int room = watch->pendingRoom > 0 ? watch->pendingRoom : kFirstListRoom;
    while (room < needed) room *= 2;
    QelPortChange* grown = static_cast<QelPortChange*>(QelAlloc(sizeof(QelPortChange) * room));
    if (grown == nullptr) return false;
    if (watch->pendingCount > 0) {
        QelCopy(grown, watch->pending, sizeof(QelPortChange) * watch->pendingCount);
    }
    QelFree(watch->pending);
    watch->pending = grown;
    watch->pendingRoom = room;
    return true;
}

void Queue(QelPortWatch* watch, int change, const QelPortInfo& port) {
    QelPortChange& record = watch->pending[watch->pendingCount++];
    record.nChange = change;
    record.port = port;
}

// Lists the ports again and queues the departures, then the arrivals. False
// (and nothing changed) when the memory cannot be had. Under the lock.
bool Relist(QelPortWatch* watch) {
    int count = 0;
    QelPortInfo* now = ListNow(watch->root, &count);
    if (now == nullptr) return false;
    if (!PendingRoom(watch, watch->knownCount + count)) {
        QelFree(now);
        return false;
    }
    for (int i = 0; i < watch->knownCount; ++i) {
        const QelPortInfo& was = watch->known[i];
        if (!Lists(now, count, was.szPath)) Queue(watch, QEL_PORT_LEFT, was);
    }
    for (int i = 0; i < count; ++i) {
        if (!Lists(watch->known, watch->knownCount, now[i].szPath)) {
            Queue(watch, QEL_PORT_ARRIVED, now[i]);
        }
    }
    QelFree(watch->known);
    watch->known = now;
    watch->knownCount = count;
    return true;
}

// Hands out up to `capacity` pending changes, oldest first. Under the lock.
int Take(QelPortWatch* watch, QelPortChange* changes, int capacity) {
    const int count = watch->pendingCount < capacity ? watch->pendingCount : capacity;
    QelCopy(changes, watch->pending, sizeof(QelPortChange) * count);
    watch->pendingCount -= count;
    if (watch->pendingCount > 0) {
        QelMove(watch->pending, watch->pending + count,
                sizeof(QelPortChange) * watch->pendingCount);
    }
    return count;
}

void Destroy(QelPortWatch* watch) {
    QelWatchSourceClose(watch->source);
    DeleteCriticalSection(&watch->lock);
    QelFree(watch->pending);
    QelFree(watch->known);
    QelFree(watch->root);
    QelFree(watch);
}

// Drops one reference; the last frees the watch.
void Release(QelPortWatch* watch) {
    EnterCriticalSection(&watch->lock);
    const bool last = --watch->references == 0;
    LeaveCriticalSection(&watch->lock);
    if (last) Destroy(watch);
}

}  // namespace

QelPortWatch* QEL_UART_CALL QelUart_OpenPortWatch(int flags) {
    return QelUart_OpenPortWatchUnder(nullptr, flags);
}

QelPortWatch* QEL_UART_CALL QelUart_OpenPortWatchUnder(const char* root, int flags) {
    QelPortWatch* watch = static_cast<QelPortWatch*>(QelAlloc(sizeof(QelPortWatch)));
    if (watch == nullptr) return nullptr;
    QelFill(watch, 0, sizeof *watch);
    watch->references = 1;
    watch->root = CopyText(root != nullptr ? root : "");
    // The source first: changes made while the first list is taken are then
    // seen by the first wait.
    watch->source = watch->root != nullptr ? QelWatchSourceOpen(watch->root) : nullptr;
    if (watch->source == nullptr) {
        QelFree(watch->root);
        QelFree(watch);
        return nullptr;
    }
    InitializeCriticalSection(&watch->lock);
    bool listed = Relist(watch);
    // Without the flag, the ports there are now are the start, not changes.
    if (listed && (flags & QEL_WATCH_PRESENT) == 0) watch->pendingCount = 0;
    for (int i = 0; i < watch->pendingCount; ++i) watch->pending[i].nChange = QEL_PORT_PRESENT;
    if (!listed) {
        Destroy(watch);
        return nullptr;
    }
    return watch;
}

int QEL_UART_CALL QelUart_WaitPortChanges(QelPortWatch* watch, QelPortChange* changes,
                                          int capacity, unsigned long milliseconds) {
    if (watch == nullptr || changes == nullptr || capacity < 1) return QEL_WATCH_FAILED;
    const DWORD limit = static_cast<DWORD>(milliseconds);
    const DWORD start = GetTickCount();
    EnterCriticalSection(&watch->lock);
    ++watch->references;
    int result = QEL_WATCH_TIMEOUT;
    bool looked = false;
    for (;;) {
        if (QelAtomicLoad(&watch->stopped)) {
            result = QEL_WATCH_STOPPED;
            break;
        }
        if (watch->pendingCount > 0) {
            result = Take(watch, changes, capacity);
            break;
        }
        DWORD left = INFINITE;
        if (limit != INFINITE) {
            // The tick count moves in whole steps: the time is over once more
            // than `limit` have passed, so that a wait never ends early.
            const DWORD waited = GetTickCount() - start;
            left = limit == 0 || waited > limit ? 0 : limit - waited + 1;
            if (left == INFINITE) left = INFINITE - 1;
        }
        // A wait of 0 still looks once.
        if (looked && left == 0) break;
        LeaveCriticalSection(&watch->lock);
        const int seen = QelWatchSourceWait(watch->source, left);
        EnterCriticalSection(&watch->lock);
        looked = true;
        if (seen == QEL_SOURCE_FAILED || (seen == QEL_SOURCE_LOOK && !Relist(watch))) {
            result = QEL_WATCH_FAILED;
            break;
        }
    }
    const bool last = --watch->references == 0;
    LeaveCriticalSection(&watch->lock);
    if (last) Destroy(watch);
    return result;
}

void QEL_UART_CALL QelUart_StopPortWatch(QelPortWatch* watch) {
    if (watch == nullptr) return;
    // The flag before the wake: a waiter woken by the source finds it set.
    QelAtomicStore(&watch->stopped, 1);
    QelWatchSourceStop(watch->source);
}

void QEL_UART_CALL QelUart_ClosePortWatch(QelPortWatch* watch) {
    if (watch == nullptr) return;
    QelUart_StopPortWatch(watch);
    Release(watch);
}
