// Waking the hosts that wait for an object's next frame (QelUart_WaitForFrame
// in qel_uart_ext.h). Whatever ends a wait (a frame queued, the reader
// stopped, a read of the line failed) is recorded under the pool's lock and
// then signals the wake event; a waiter checks all three and resets the event
// under the same lock. So a reset never swallows the signal of something
// that happened after the waiter's check, and no waiter resets the event
// once nothing is left to wait for.
#ifndef QEL_UART_FRAME_WAIT_H
#define QEL_UART_FRAME_WAIT_H

#include "port/object_state.h"

// The wake event (manual reset), made by the first waiter; null when it
// cannot be made.
HANDLE QelFrameWake(QelObjectState& state);
// Signals the wake event if a waiter made one. The reader calls it after it
// has queued a frame.
void QelWakeFrameWaiters(QelObjectState& state);
// A reader starts: receiving, no hang-up yet.
void QelNoteStarted(QelObjectState& state);
// The reader of the object that owns `pool` has stopped, or none could be
// started: the waiters are woken.
void QelNoteStopped(CPacketPool* pool, QelObjectState& state);
// A read of the line failed: the device hung up or went away, or no line is
// open. The waiters are woken the first time. Both readers, the polling and
// the waiting one, note it this way, after the same pause (reader_timing.h).
void QelNoteHangUp(CPacketPool* pool, QelObjectState& state);
// The line of a reconnecting object was opened again after a hang-up: it
// answers, and hosts wait for its frames.
void QelNoteReconnected(CPacketPool* pool, QelObjectState& state);
// Closes the wake event; no waiter may be left.
void QelCloseFrameWake(QelObjectState& state);

#endif  // QEL_UART_FRAME_WAIT_H
