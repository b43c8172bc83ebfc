// The state each port object keeps for its own line: the frame assembler's
// held bytes, the frame kept for resends, the send guard and the counters.
//
// The class layouts are binary interface and take no new member, so the
// state rides behind the node array in the pool's one allocation
// (CPacketPool::Create) and is reached from the pool. A pool whose memory
// could not be had has no state: its object still sends, but keeps no frame
// for resends and assembles nothing (it has no buffer to queue a frame in).
#ifndef QEL_UART_LINE_STATE_H
#define QEL_UART_LINE_STATE_H

#include <stddef.h>

#include "qel_uart/packet_pool.h"

// Frames begin with this byte and carry their total length, high byte first,
// in bytes 8 and 9.
#define QEL_FRAME_START 0x7E
#define QEL_FRAME_MIN 12
// The longest frame the assembler completes, and the size of its store.
#define QEL_FRAME_MAX 1024
// The most bytes the reader takes from the line in one read.
#define QEL_READ_MAX 1024

// Tickets of the send guard that a waiter gave up, kept by ticket modulo
// this many slots.
#define QEL_GUARD_SLOTS 64

struct QelAssemblerState {
    // The bytes kept between reads, store[start, start + length): a frame
    // held in part (in step), the bytes still in question (searching), or
    // the rest of a read that a result asked to examine next. What is kept
    // across reads is at most one frame's worth, so a whole read always fits
    // behind it.
    unsigned char store[QEL_FRAME_MAX + QEL_READ_MAX];
    unsigned short start;
    unsigned short length;
    // 1 while the assembler knows where frames begin; 0 while it searches,
    // as it does after a fault and on a fresh start (all zero).
    unsigned char inStep;
    // 1 when the line was quiet for the hold since the frame held in part
    // last grew: a read that begins with 0x7E then begins a new frame.
    unsigned char stale;
    // Bytes still to come of a frame that declared more than 1024 bytes:
    // reads among them ask for no resend.
    unsigned short oversizeLeft;
    // The length of the frame last delivered from the store, kept at
    // store[start] until the next read shows whether bytes that begin a
    // frame follow it; 0 when none is kept.
    unsigned short retained;
};

struct QelTransmitState {
    unsigned char lastPacket[QEL_FRAME_MAX];  // the frame of the last fresh send
    DWORD lastLen;                            // its length; 0 when none is kept
    int resendCount;                          // resend requests since that send
};

// A ticket lock: every send takes the next ticket and holds the guard when
// `serving` reaches it, so the guard passes in the order of arrival.
struct QelSendGuardState {
    volatile unsigned int next;     // the next ticket to hand out
    volatile unsigned int serving;  // the ticket that holds the guard
    // A waiter that gives up leaves a mark in the slot of its ticket, and
    // the holder that hands over to that ticket passes it on (see
    // send_guard.cpp).
    volatile unsigned int given[QEL_GUARD_SLOTS];
};

// Counts of what happened on the line since the object was made. Each is
// 32 bits (the 32-bit DLL has no 64-bit atomics without a runtime) and
// wraps after 2^32 events.
struct QelLineCounters {
    volatile unsigned int framesQueued;     // completed frames put on the ready queue
    volatile unsigned int framesDelivered;  // frames taken by ReadPortData
    volatile unsigned int framesDisplaced;  // oldest frames dropped for a newer one
    volatile unsigned int bytesDropped;     // received bytes that made no frame
    volatile unsigned int resendsAsked;     // resend requests the assembler made
    volatile unsigned int resendsServed;    // resend requests that wrote the kept frame
    volatile unsigned int framesGivenUp;    // frames held in part, given up after a quiet line
    volatile unsigned int startsFound;      // frame starts found by search and confirmed
    volatile unsigned int framesShownFalse; // completed frames the stream showed false
};

// How the reader waits for the line (reader.cpp).
struct QelReaderState {
    // 1 while the reader waits for input, 0 while it polls. A new object
    // takes the platform's default (reader_wait.h); the host may change it
    // at any time, and the reader follows from its next pass.
    volatile int wakeOnInput;
    // 1 from just before the reader's last stop test ahead of a waiting
    // read until that read has returned: ClosePort cancels the read at once
    // instead of letting the reader finish its pass.
    volatile int waiting;
    // The first-byte wait, in milliseconds, of the read time-outs the reader
    // has set on the line; 0 while reads return at once. SetTimeout sets
    // the line's time-outs with it, so that a host's call does not turn the
    // reader's waits into reads that return at once.
    volatile unsigned int readWait;
    // Counts the changes of the line's settings (SetState): the reader takes
    // the line's pace afresh when it changes.
    volatile unsigned int settings;
};

struct QelLineState {
    QelAssemblerState assembler;
    QelTransmitState transmit;
    QelSendGuardState guard;
    QelLineCounters counters;
    // The wake-up that hosts waiting for the next frame block on (see
    // frame_wait.h): made by the first waiter, null until then.
    HANDLE frameWake;
    // 1 from the start of a reader until ClosePort has stopped it.
    volatile int receiving;
    // 1 once a read of the line failed since the reader started: the
    // device hung up or went away (or no line was open).
    volatile int hungUp;
    QelReaderState reader;
};

// The state of the object that owns `pool`; null for a pool without nodes.
inline QelLineState* QelStateOf(const CPacketPool* pool) {
    if (pool == nullptr || pool->m_pNodes == nullptr || pool->m_nNodes <= 0) return nullptr;
    return reinterpret_cast<QelLineState*>(pool->m_pNodes + pool->m_nNodes);
}

// A snapshot of the counters of the object that owns `pool`; all zero for a
// pool without nodes. Any thread may take one at any time.
inline QelLineCounters QelCountersOf(const CPacketPool* pool) {
    QelLineCounters out = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const QelLineState* state = QelStateOf(pool);
    if (state == nullptr) return out;
    const QelLineCounters& c = state->counters;
    out.framesQueued = __atomic_load_n(&c.framesQueued, __ATOMIC_RELAXED);
    out.framesDelivered = __atomic_load_n(&c.framesDelivered, __ATOMIC_RELAXED);
    out.framesDisplaced = __atomic_load_n(&c.framesDisplaced, __ATOMIC_RELAXED);
    out.bytesDropped = __atomic_load_n(&c.bytesDropped, __ATOMIC_RELAXED);
    out.resendsAsked = __atomic_load_n(&c.resendsAsked, __ATOMIC_RELAXED);
    out.resendsServed = __atomic_load_n(&c.resendsServed, __ATOMIC_RELAXED);
    out.framesGivenUp = __atomic_load_n(&c.framesGivenUp, __ATOMIC_RELAXED);
    out.startsFound = __atomic_load_n(&c.startsFound, __ATOMIC_RELAXED);
    out.framesShownFalse = __atomic_load_n(&c.framesShownFalse, __ATOMIC_RELAXED);
    return out;
}

// Bytes the pool's allocation takes: the node array and the state behind it.
inline size_t QelPoolBytes(int nodes) {
    static_assert(sizeof(CPacketNode) % alignof(QelLineState) == 0,
                  "the state behind the nodes must be aligned");
    return sizeof(CPacketNode) * static_cast<size_t>(nodes) + sizeof(QelLineState);
}

inline void QelCount(volatile unsigned int* counter, unsigned int by = 1) {
    __atomic_fetch_add(counter, by, __ATOMIC_RELAXED);
}

// Empties the assembler and sets it searching: a frame held in part never
// joins bytes read before a stop of the port, and the first bytes after a
// start may lie in the middle of a frame.
void QelResetAssembler(QelLineState* state);

// Makes the reader of the object that owns `pool` wait for input (1) or poll
// (0), from its next pass on. Ignored for a pool without state.
inline void QelSetWakeOnInput(CPacketPool* pool, int on) {
    QelLineState* state = QelStateOf(pool);
    if (state != nullptr) __atomic_store_n(&state->reader.wakeOnInput, on ? 1 : 0, __ATOMIC_RELEASE);
}

// 1 when that reader waits for input; 0 when it polls or there is no state.
inline int QelWakeOnInput(const CPacketPool* pool) {
    const QelLineState* state = QelStateOf(pool);
    return state != nullptr ? __atomic_load_n(&state->reader.wakeOnInput, __ATOMIC_ACQUIRE) : 0;
}

// The line's rate in bit/s and the bits of one character on it (start,
// data, parity and stop bits); 115200 and 11 (8N2) for a line that reports
// no settings (serial_line.cpp).
void QelLineRate(HANDLE line, DWORD* baud, DWORD* bitsPerChar);
// Sets the line's time-outs: reads wait up to `readWait` ms for their first
// byte (0: they return at once) and return with what has arrived; writes end
// at the line's write time-out. The platform's result (serial_line.cpp).
BOOL QelSetLineTimeouts(HANDLE line, DWORD readWait);

#endif  // QEL_UART_LINE_STATE_H
