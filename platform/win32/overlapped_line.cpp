// COM ports opened with FILE_FLAG_OVERLAPPED (overlapped_line.h).
//
// A read waits for the first byte with an overlapped ReadFile of one byte,
// which completes as that byte arrives, and then takes the bytes that
// ClearCommError counts behind it, which completes at once. The wait is
// this file's own (on the call's event, up to the first-byte wait); the
// driver's read time-outs are all 0, which both Windows and Wine's serial
// code keep as "until the bytes asked for have come". A write waits on its
// own event, up to the write bound, beside a read under way. A call whose
// wait runs out is cancelled (CancelIoEx on its own OVERLAPPED) and ends
// with what it did until then; QelOverlappedCancel cancels the calls of one
// thread alone, so that a stop never cuts a send on another thread.
#include "platform/win32/overlapped_line.h"

#include <stddef.h>

#include "platform/core_primitives.h"

// The record the system reads and writes: kernel32's layout, as the
// public documentation gives it, in both builds.
static_assert(sizeof(OVERLAPPED) == (sizeof(void*) == 4 ? 20 : 32), "OVERLAPPED's size");
static_assert(offsetof(OVERLAPPED, hEvent) == (sizeof(void*) == 4 ? 16 : 24), "hEvent's offset");

namespace {

// The calls one line may have under way at once: the reader's read, a
// send, a hang-up probe and one more.
const int kSlots = 4;
// The overlapped lines open at once; an open beyond them is made without
// overlapped I/O.
const int kMaxLines = 64;
// How long a cancelled call gets to complete. One whose driver ignores the
// cancel past this is left to complete on its own: its slot stays taken,
// and its record is never released.
const DWORD kCancelBound = 250;
// The wait for the bytes that ClearCommError counted, which a driver hands
// over at once, and for a read of no bytes.
const DWORD kArrivedBound = 100;
// A driver ends a write at the line's write time-out itself; past it and
// this slack, the write is cancelled.
const DWORD kWriteSlack = 100;

// One call under way: its record for the system, its event, the thread
// that makes it, and whether QelOverlappedCancel asked it to end.
struct Slot {
    OVERLAPPED overlapped;
    HANDLE event;
    int busy;
    DWORD owner;
    int cancelled;
    int stuck;  // cancelled and never completed: the system may still use it
    unsigned char byte;  // where a read's first byte goes
};

}  // namespace

struct QelOverlappedLine {
    HANDLE line;  // null while the open is under way
    DWORD firstByteMs;
    DWORD writeMs;
    DWORD writeMsSet;  // the write time-out the line was given last
    // Calls of the line calls under way on the record; once the line is
    // closed, the last of them to end releases the record (or the close,
    // when none is under way), exactly once.
    int calls;
    int closed;
    int released;
    Slot slots[kSlots];
};

namespace {

QelOverlappedLine* g_lines[kMaxLines];
// Guards g_lines, each look-up in it, and a cancel's use of a record,
// against the close that takes the record out.
int g_lock;

void Lock() {
    while (__atomic_exchange_n(&g_lock, 1, __ATOMIC_ACQUIRE) != 0) Sleep(1);
}

void Unlock() { __atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE); }

// The index of `line`'s record, -1 when it has none; under the lock.
int IndexOf(HANDLE line) {
    if (line == nullptr || line == INVALID_HANDLE_VALUE) return -1;
    for (int i = 0; i < kMaxLines; ++i) {
        QelOverlappedLine* record = __atomic_load_n(&g_lines[i], __ATOMIC_ACQUIRE);
        if (record != nullptr && __atomic_load_n(&record->line, __ATOMIC_ACQUIRE) == line) return i;
    }
    return -1;
}

bool Stuck(const Slot& slot) { return __atomic_load_n(&slot.stuck, __ATOMIC_ACQUIRE) != 0; }

// Records that a call the system may still complete into holds: kept, and
// named here, for the life of the process.
QelOverlappedLine* g_kept[kMaxLines];

void Keep(QelOverlappedLine* record) {
    Lock();
    for (QelOverlappedLine*& kept : g_kept) {
        if (kept != nullptr) continue;
        kept = record;
        break;
    }
    Unlock();
}

// Closes the record's events and releases it, unless a call the system
// may still complete into it holds it. Keeps the thread's last error.
void Release(QelOverlappedLine* record) {
    const DWORD error = GetLastError();
    bool inUse = false;
    for (Slot& slot : record->slots) {
        const bool stuck = Stuck(slot);
        if (stuck) inUse = true;
        if (!stuck && slot.event != nullptr) CloseHandle(slot.event);
    }
    if (inUse) {
        Keep(record);
    } else {
        QelFree(record);
    }
    SetLastError(error);
}

// A record with an event for each of its slots; null without memory or
// events.
QelOverlappedLine* NewRecord() {
    QelOverlappedLine* record = static_cast<QelOverlappedLine*>(QelAlloc(sizeof(QelOverlappedLine)));
    if (record == nullptr) return nullptr;
    QelFill(record, 0, sizeof *record);
    for (Slot& slot : record->slots) {
        slot.event = CreateEventA(nullptr, 1, 0, nullptr);
        if (slot.event == nullptr) {
            Release(record);
            return nullptr;
        }
    }
    return record;
}

// Puts the record in the table, for the line still to open; -1 when full.
int Enter(QelOverlappedLine* record) {
    Lock();
    int at = -1;
    for (int i = 0; i < kMaxLines && at < 0; ++i) {
        if (g_lines[i] == nullptr) at = i;
    }
    if (at >= 0) __atomic_store_n(&g_lines[at], record, __ATOMIC_RELEASE);
    Unlock();
    return at;
}

void Leave(int at) {
    Lock();
    __atomic_store_n(&g_lines[at], static_cast<QelOverlappedLine*>(nullptr), __ATOMIC_RELEASE);
    Unlock();
}

// A free slot for a call of the calling thread; null when all are taken.
Slot* Take(QelOverlappedLine* record) {
    for (Slot& slot : record->slots) {
        int idle = 0;
        if (Stuck(slot)) continue;
        if (!__atomic_compare_exchange_n(&slot.busy, &idle, 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED)) {
            continue;
        }
        __atomic_store_n(&slot.cancelled, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&slot.owner, GetCurrentThreadId(), __ATOMIC_SEQ_CST);
        return &slot;
    }
    SetLastError(ERROR_BUSY);
    return nullptr;
}

void Give(Slot& slot) {
    __atomic_store_n(&slot.owner, 0u, __ATOMIC_SEQ_CST);
    if (!Stuck(slot)) __atomic_store_n(&slot.busy, 0, __ATOMIC_RELEASE);
}

// Releases a closed record once: by the close or by the last call to end.
void ReleaseOnce(QelOverlappedLine* record) {
    int kept = 0;
    if (__atomic_compare_exchange_n(&record->released, &kept, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
        Release(record);
    }
}

// The record of `line`, counted as in use by one more call until End; null
// for a line without one.
QelOverlappedLine* Begin(HANDLE line) {
    Lock();
    const int at = IndexOf(line);
    QelOverlappedLine* record = at < 0 ? nullptr : g_lines[at];
    if (record != nullptr) __atomic_add_fetch(&record->calls, 1, __ATOMIC_SEQ_CST);
    Unlock();
    return record;
}

void End(QelOverlappedLine* record) {
    if (__atomic_sub_fetch(&record->calls, 1, __ATOMIC_SEQ_CST) == 0 &&
        __atomic_load_n(&record->closed, __ATOMIC_SEQ_CST)) {
        ReleaseOnce(record);
    }
}

bool Cancelled(const Slot& slot) { return __atomic_load_n(&slot.cancelled, __ATOMIC_SEQ_CST) != 0; }

// How the wait for a call under way ended.
enum Settled { kCompleted, kCutShort, kStuck };

// The value the system keeps in an OVERLAPPED record's first field while
// its call is under way (STATUS_PENDING): the test HasOverlappedIoCompleted
// makes, documented for every OVERLAPPED call.
const ULONG_PTR kUnderWay = 0x103;

bool Completed(const Slot& slot) {
    return __atomic_load_n(&slot.overlapped.Internal, __ATOMIC_ACQUIRE) != kUnderWay;
}

// Waits, up to kCancelBound on the clock, for a call that was cancelled to
// complete. A cancel from another thread also sets the call's event (so
// that the wait ends whatever the driver does with the cancel), so the
// event is reset before each look at the record, and a completion after the
// look sets it again.
bool AwaitEnd(Slot& slot) {
    const DWORD start = GetTickCount();
    for (;;) {
        ResetEvent(slot.event);
        if (Completed(slot)) return true;
        const DWORD waited = GetTickCount() - start;
        if (waited >= kCancelBound) return false;
        WaitForSingleObject(slot.event, kCancelBound - waited);
    }
}

// Waits up to `waitMs` for the call on `slot` to complete; past that, or
// once QelOverlappedCancel has asked (before the call began, or during the
// wait), it is cancelled and given kCancelBound to complete. One that does
// not complete by then is stuck: its slot is never used again.
Settled Settle(HANDLE line, Slot& slot, DWORD waitMs) {
    if (Cancelled(slot)) CancelIoEx(line, &slot.overlapped);
    const bool woken = WaitForSingleObject(slot.event, waitMs) == WAIT_OBJECT_0;
    if (woken && Completed(slot)) return kCompleted;
    CancelIoEx(line, &slot.overlapped);
    if (AwaitEnd(slot)) return kCutShort;
    __atomic_store_n(&slot.stuck, 1, __ATOMIC_RELEASE);
    SetLastError(ERROR_OPERATION_ABORTED);
    return kStuck;
}

// One read (`read`) or write of `count` bytes on `slot`, waited for up to
// `waitMs`; the bytes it moved in `*moved`. A call that the wait's end cut
// short succeeds with what it moved; one that QelOverlappedCancel ended
// fails with ERROR_OPERATION_ABORTED.
BOOL Run(HANDLE line, Slot& slot, bool read, const void* bytes, DWORD count, DWORD waitMs,
         DWORD* moved) {
    *moved = 0;
    QelFill(&slot.overlapped, 0, sizeof slot.overlapped);
    slot.overlapped.hEvent = slot.event;
    const BOOL done = read ? ReadFile(line, const_cast<void*>(bytes), count, nullptr, &slot.overlapped)
                           : WriteFile(line, bytes, count, nullptr, &slot.overlapped);
    Settled settled = kCompleted;
    if (!done) {
        if (GetLastError() != ERROR_IO_PENDING) return 0;
        settled = Settle(line, slot, waitMs);
        if (settled == kStuck) return 0;
    }
    if (GetOverlappedResult(line, &slot.overlapped, moved, 0)) return 1;
    const bool ownCut = settled == kCutShort && !Cancelled(slot);
    if (ownCut && GetLastError() == ERROR_OPERATION_ABORTED) return 1;
    if (ownCut) *moved = 0;
    return 0;
}

// The bytes that arrived behind a read's first one, up to `room`, read at
// once into `buffer`; their count.
DWORD TakeArrived(HANDLE line, Slot& slot, unsigned char* buffer, DWORD room) {
    if (room == 0) return 0;
    DWORD errors = 0;
    COMSTAT stat;
    QelFill(&stat, 0, sizeof stat);
    if (!ClearCommError(line, &errors, &stat) || stat.cbInQue == 0) return 0;
    const DWORD count = stat.cbInQue < room ? stat.cbInQue : room;
    DWORD moved = 0;
    if (!Run(line, slot, true, buffer, count, kArrivedBound, &moved)) return 0;
    return moved <= count ? moved : 0;
}

}  // namespace

bool QelOverlappedOpen(const char* path, HANDLE* line) {
    *line = INVALID_HANDLE_VALUE;
    QelOverlappedLine* record = NewRecord();
    if (record == nullptr) return false;
    const int at = Enter(record);
    if (at < 0) {
        Release(record);
        return false;
    }
    HANDLE opened = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        Leave(at);
        Release(record);
        return true;
    }
    // No read time-out of the driver's: a read waits for the bytes it asks
    // for, as long as this file's own wait lets it.
    COMMTIMEOUTS none;
    QelFill(&none, 0, sizeof none);
    SetCommTimeouts(opened, &none);
    __atomic_store_n(&record->line, opened, __ATOMIC_RELEASE);
    *line = opened;
    return true;
}

bool QelOverlappedIs(HANDLE line) {
    Lock();
    const bool overlapped = IndexOf(line) >= 0;
    Unlock();
    return overlapped;
}

int QelOverlappedRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    QelOverlappedLine* record = Begin(line);
    if (record == nullptr) return -1;
    *got = 0;
    Slot* slot = Take(record);
    BOOL ok = 0;
    if (slot != nullptr) {
        DWORD first = 0;
        const DWORD waitMs = __atomic_load_n(&record->firstByteMs, __ATOMIC_ACQUIRE);
        ok = Run(line, *slot, true, &slot->byte, size > 0 ? 1 : 0, waitMs, &first);
        if (ok && first == 1) {
            unsigned char* bytes = static_cast<unsigned char*>(buffer);
            bytes[0] = slot->byte;
            *got = 1 + TakeArrived(line, *slot, bytes + 1, size - 1);
        }
        Give(*slot);
    }
    End(record);
    return ok;
}

int QelOverlappedWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    QelOverlappedLine* record = Begin(line);
    if (record == nullptr) return -1;
    *written = 0;
    Slot* slot = Take(record);
    BOOL ok = 0;
    if (slot != nullptr) {
        const DWORD bound = __atomic_load_n(&record->writeMs, __ATOMIC_ACQUIRE);
        const DWORD waitMs =
            bound == 0 || bound >= INFINITE - kWriteSlack ? INFINITE : bound + kWriteSlack;
        ok = Run(line, *slot, false, bytes, count, waitMs, written);
        Give(*slot);
    }
    End(record);
    return ok;
}

int QelOverlappedSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs) {
    QelOverlappedLine* record = Begin(line);
    if (record == nullptr) return -1;
    __atomic_store_n(&record->firstByteMs, firstByteMs, __ATOMIC_RELEASE);
    __atomic_store_n(&record->writeMs, writeMs, __ATOMIC_RELEASE);
    // The first-byte wait is this file's own; only the write time-out is
    // the driver's, given again when it changes.
    BOOL ok = 1;
    if (__atomic_load_n(&record->writeMsSet, __ATOMIC_ACQUIRE) != writeMs) {
        COMMTIMEOUTS timeouts;
        QelFill(&timeouts, 0, sizeof timeouts);
        timeouts.WriteTotalTimeoutConstant = writeMs;
        ok = SetCommTimeouts(line, &timeouts);
        if (ok) __atomic_store_n(&record->writeMsSet, writeMs, __ATOMIC_RELEASE);
    }
    End(record);
    return ok;
}

int QelOverlappedCancel(HANDLE line, HANDLE thread) {
    Lock();
    const int at = IndexOf(line);
    int ended = at < 0 ? -1 : 0;
    const DWORD id = at < 0 ? 0 : GetThreadId(thread);
    for (int s = 0; id != 0 && s < kSlots; ++s) {
        Slot& slot = g_lines[at]->slots[s];
        if (!__atomic_load_n(&slot.busy, __ATOMIC_SEQ_CST)) continue;
        if (__atomic_load_n(&slot.owner, __ATOMIC_SEQ_CST) != id) continue;
        // The flag reaches a call not yet begun; CancelIoEx one under way,
        // and the event ends its wait even where the driver keeps the call.
        __atomic_store_n(&slot.cancelled, 1, __ATOMIC_SEQ_CST);
        CancelIoEx(line, &slot.overlapped);
        SetEvent(slot.event);
        ended = 1;
    }
    Unlock();
    return ended;
}

int QelOverlappedAnswers(HANDLE line) {
    QelOverlappedLine* record = Begin(line);
    if (record == nullptr) return -1;
    // A read of no bytes, as on a line opened without overlapped I/O; a
    // line whose slots are all taken is in use, and so there.
    Slot* slot = Take(record);
    DWORD moved = 0;
    const int answers = slot == nullptr || Run(line, *slot, true, &slot->byte, 0, kArrivedBound, &moved);
    if (slot != nullptr) Give(*slot);
    End(record);
    return answers;
}

int QelOverlappedClose(HANDLE line) {
    Lock();
    const int at = IndexOf(line);
    QelOverlappedLine* record = at < 0 ? nullptr : g_lines[at];
    const BOOL closed = record != nullptr && CloseHandle(line);
    if (closed) {
        __atomic_store_n(&g_lines[at], static_cast<QelOverlappedLine*>(nullptr), __ATOMIC_RELEASE);
        __atomic_store_n(&record->closed, 1, __ATOMIC_SEQ_CST);
    }
    Unlock();
    if (record == nullptr) return -1;
    // A call still under way on another thread (which a close ends) releases
    // the record as it ends.
    if (closed && __atomic_load_n(&record->calls, __ATOMIC_SEQ_CST) == 0) ReleaseOnce(record);
    return closed;
}

void QelForgetOverlappedLines() {
    Lock();
    for (int i = 0; i < kMaxLines; ++i) {
        QelFree(g_lines[i]);
        QelFree(g_kept[i]);
        g_lines[i] = nullptr;
        g_kept[i] = nullptr;
    }
    Unlock();
}
