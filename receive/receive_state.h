// What each port object keeps for its receive side beyond its members: the
// frame assembler's held bytes, the reader's way of waiting, the counters,
// the settings a reconnect gives the line, and the hosts' wake-up.
//
// It is part of the object's state, which rides behind the pool's nodes
// (port/object_state.h); this folder reaches its own part through
// QelReceiveStateOf and knows nothing of the rest.
#ifndef QEL_UART_RECEIVE_STATE_H
#define QEL_UART_RECEIVE_STATE_H

#include <stddef.h>

#include "qel_uart/packet_pool.h"

#include "receive/frame_assembler.h"
#include "receive/line_counters.h"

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
    // 1 when a line whose device hung up is opened again once it is back
    // (QelUart_SetReconnect); 0, the default, leaves it hung up.
    volatile int reconnect;
    // The QEL_CHECK_ value a frame must pass (QelUart_SetFrameCheck); the
    // reader hands it to the assembler before each read's bytes.
    volatile int frameCheck;
};

// The settings the host asked of the line last: the last SetState's (the
// start settings of OpenPort and QelUart_OpenPortPathAt pass through it,
// whether or not the line took them), and DTR and RTS as the host's calls
// left them (SetState raises both; QEL_LINE_DTR_LOW lowers DTR). A reconnect
// gives the line these, never what the line reports back: a server may
// answer late or report another rate. Host threads write them and the
// reader reads them, under the pool's lock.
struct QelAskedLine {
    DWORD baudRate;
    unsigned char byteSize;
    unsigned char parity;
    unsigned char stopBits;
    unsigned char dtr;  // 1 raised, 0 lowered
    unsigned char rts;
    unsigned char asked;  // 0 until the first SetState: a reconnect sets nothing
    // The line controls the host set since (QelUart_SetFlowControl and the
    // others), which a reconnect gives back too. SetState's arguments have no flow
    // control, so SetState sets `flow` to none; the others it leaves.
    unsigned char flow;        // QEL_FLOW_ value
    unsigned char lowLatency;  // 1 once the host turned it on
    unsigned char rs485;       // 1 once the host turned it on, with its delays
    DWORD rs485DelayBeforeMs;
    DWORD rs485DelayAfterMs;
};

struct QelReceiveState {
    QelAssemblerState assembler;
    QelLineCounters counters;
    // The wake-up that hosts waiting for the next frame block on (see
    // frame_wait.h): made by the first waiter, null until then.
    HANDLE frameWake;
    // The host threads in QelUart_WaitForFrame, counted under the pool's
    // lock: the reader signals the wake-up only when one waits.
    volatile int frameWaiters;
    // 1 from the start of a reader until ClosePort has stopped it.
    volatile int receiving;
    // 1 once a read of the line failed since the reader started: the
    // device hung up or went away (or no line was open).
    volatile int hungUp;
    QelReaderState reader;
    QelAskedLine asked;
};

// The receive state of the object that owns `pool`; null for a pool without
// nodes (port/object_state.cpp).
QelReceiveState* QelReceiveStateOf(const CPacketPool* pool);

// Bytes the pool's one allocation takes: its nodes and the object's state
// behind them (port/object_state.cpp).
size_t QelPoolBytes(int nodes);
// Zeroes the object's state behind the pool's nodes, but for the reader's
// way of waiting, the platform's default (port/object_state.cpp).
void QelResetObjectState(CPacketPool* pool);

// Records what the host asked of the line (QelAskedLine).
inline void QelSetAskedLine(CPacketPool* pool, QelReceiveState& state, const QelAskedLine& asked) {
    pool->Lock();
    state.asked = asked;
    pool->Unlock();
}

// What the host asked of the line last.
inline QelAskedLine QelAskedLineOf(CPacketPool* pool, const QelReceiveState& state) {
    pool->Lock();
    const QelAskedLine asked = state.asked;
    pool->Unlock();
    return asked;
}

// Makes the object's reader wait for input (1) or poll (0), from its next
// pass on.
inline void QelSetWakeOnInput(QelReceiveState& state, int on) {
    __atomic_store_n(&state.reader.wakeOnInput, on ? 1 : 0, __ATOMIC_RELEASE);
}

// 1 when the object's reader waits for input; 0 when it polls.
inline int QelWakeOnInput(const QelReceiveState& state) {
    return __atomic_load_n(&state.reader.wakeOnInput, __ATOMIC_ACQUIRE);
}

#endif  // QEL_UART_RECEIVE_STATE_H
