// The send guard: one flag, held by every write to the line and by the
// operations that replace or close the line's handle, so that a send on one
// thread never writes to a handle that another thread is closing.
#ifndef QEL_UART_SEND_GUARD_H
#define QEL_UART_SEND_GUARD_H

// Waits until the guard is free and takes it.
void QelLockSends();
// Takes the guard if it is free; returns 0 when another thread holds it.
int QelTryLockSends();
// For operations that replace or close the line's handle: waits about 200 ms
// at most for the guard and returns 1 when it was taken. Past that the holder
// is inside a write that the line does not drain, where the kernel keeps its
// own hold on the handle, and the caller goes on without the guard.
int QelLockSendsBounded();
void QelUnlockSends();

#endif  // QEL_UART_SEND_GUARD_H
