// The send guard: a ticket lock per object, with waits bounded by the tick
// count. See send_guard.h.
#include "transmit/send_guard.h"

#include "platform/kernel.h"
#include "platform/line.h"
#include "transmit/send_state.h"

namespace {

// What a waiter that gives up leaves in its ticket's slot.
const unsigned int kGaveUp = 0;
const unsigned int kCloseLine = 1;

unsigned int Load(const volatile unsigned int* at) { return __atomic_load_n(at, __ATOMIC_SEQ_CST); }

void Store(volatile unsigned int* at, unsigned int value) {
    __atomic_store_n(at, value, __ATOMIC_SEQ_CST);
}

bool Swap(volatile unsigned int* at, unsigned int expected, unsigned int value) {
    return __atomic_compare_exchange_n(at, &expected, value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// A ticket's mark in its slot: never 0 (an empty slot), and different for
// the tickets that share a slot.
unsigned int Mark(unsigned int ticket, unsigned int kind) {
    return (((ticket / QEL_GUARD_SLOTS) + 1u) << 1) | kind;
}

volatile unsigned int* Slot(QelSendGuardState& guard, unsigned int ticket) {
    return &guard.given[ticket % QEL_GUARD_SLOTS];
}

void CloseAndClear(HANDLE* line, bool clearOnFailure, BOOL* closed) {
    HANDLE handle = *line;
    const BOOL ok = handle != INVALID_HANDLE_VALUE ? QelLineClose(handle) : 1;
    // Stored atomically: IsOpen reads the handle on any thread.
    if (ok || clearOnFailure) __atomic_store_n(line, INVALID_HANDLE_VALUE, __ATOMIC_RELEASE);
    if (closed != nullptr) *closed = ok;
}

// Between two looks at the guard: first a yield, then the shortest sleep.
void Pause(unsigned int* looks) {
    Sleep(*looks < 50 ? 0 : 1);
    ++*looks;
}

// Waits for `ticket` to hold the guard, until `waitMs` after `start`. A waiter that
// gives up marks its ticket with `kind` for the holder that hands over to it;
// if the holder got there first, the waiter holds the guard after all. (A
// slot still marked for a ticket QEL_GUARD_SLOTS places further on, which
// the holder has not reached, keeps the waiter waiting for its turn.)
int Wait(QelSendGuardState& guard, unsigned int ticket, DWORD start, DWORD waitMs,
         unsigned int kind) {
    unsigned int looks = 0;
    for (;;) {
        if (Load(&guard.serving) == ticket) return 1;
        if (GetTickCount() - start >= waitMs && Swap(Slot(guard, ticket), 0, Mark(ticket, kind))) {
            return Load(&guard.serving) == ticket && Swap(Slot(guard, ticket), Mark(ticket, kind), 0)
                       ? 1
                       : 0;
        }
        Pause(&looks);
    }
}

int Lock(QelSendGuardState& guard, DWORD waitMs, unsigned int kind) {
    const DWORD start = GetTickCount();
    const unsigned int ticket = __atomic_fetch_add(&guard.next, 1u, __ATOMIC_SEQ_CST);
    return Wait(guard, ticket, start, waitMs, kind);
}

// The holder hands the guard to the next ticket. Tickets whose waiters gave
// up are passed over; for one that a line change left, the holder closes the
// line first, in that ticket's place.
void HandOn(QelSendGuardState& guard, HANDLE* line) {
    unsigned int ticket = Load(&guard.serving) + 1u;
    for (;;) {
        Store(&guard.serving, ticket);
        if (Swap(Slot(guard, ticket), Mark(ticket, kGaveUp), 0)) {
        } else if (Swap(Slot(guard, ticket), Mark(ticket, kCloseLine), 0)) {
            CloseAndClear(line, true, nullptr);
        } else {
            return;
        }
        ++ticket;
    }
}

}  // namespace

int QelLockSends(CPacketPool* pool, QelSendState* state) {
    if (state == nullptr) {
        pool->Lock();
        return 1;
    }
    return Lock(state->guard, QEL_SEND_WAIT_MS, kGaveUp);
}

int QelTryLockSends(QelSendState* state) {
    if (state == nullptr) return 0;
    QelSendGuardState& guard = state->guard;
    const unsigned int ticket = Load(&guard.next);
    return Load(&guard.serving) == ticket && Swap(&guard.next, ticket, ticket + 1u) ? 1 : 0;
}

void QelUnlockSends(CPacketPool* pool, QelSendState* state, HANDLE* line) {
    if (state == nullptr) {
        pool->Unlock();
        return;
    }
    HandOn(state->guard, line);
}

namespace {

// Takes the guard for a change of the line; false when the sends ahead did
// not finish within QEL_LINE_CHANGE_WAIT_MS.
bool LockForLineChange(CPacketPool* pool, QelSendState* state, unsigned int kind) {
    if (state != nullptr) return Lock(state->guard, QEL_LINE_CHANGE_WAIT_MS, kind) != 0;
    pool->Lock();
    return true;
}

}  // namespace

int QelReplaceLine(CPacketPool* pool, QelSendState* state, HANDLE* line, HANDLE replacement) {
    if (!LockForLineChange(pool, state, kGaveUp)) return 0;
    __atomic_store_n(line, replacement, __ATOMIC_RELEASE);
    QelUnlockSends(pool, state, line);
    return 1;
}

int QelCloseLine(CPacketPool* pool, QelSendState* state, HANDLE* line, bool clearOnFailure) {
    if (!LockForLineChange(pool, state, kCloseLine)) return 1;
    BOOL closed = 0;
    CloseAndClear(line, clearOnFailure, &closed);
    QelUnlockSends(pool, state, line);
    return closed ? 1 : 0;
}
