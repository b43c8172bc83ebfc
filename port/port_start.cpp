// Starting and stopping receiving: OpenPort, the start on a device path that
// it shares with the companion's starts, and ClosePort.
#include "port/companion.h"

#include "qel_uart/qel_uart.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "port/object_state.h"
#include "port/serial_line.h"
#include "receive/frame_wait.h"
#include "receive/pool_queue.h"
#include "transmit/send_guard.h"

namespace {

// Every bound below is measured on the clock (GetTickCount), never counted in
// pauses, whose length the system's timer decides.
//
// How long a stop waits for the reader to leave its loop. A pass of the
// reader never blocks without bound: a polling reader's read returns at
// once, a waiting reader's read is cancelled at once (below) and waits no
// longer than the platform lets it in any case, and a write into a line that
// does not drain ends within the line's write bound, or at once when it is
// cancelled.
const DWORD kReaderStopWait = 500;
// A reader in a read that waits for input is cancelled at every check. One
// that has not come back to its stop test after this long waits in a read or
// write of the line: that call is cancelled, once per check, until the
// reader has left its loop. A write gets this long to finish by itself, so
// that a resend is not cut off at every stop.
const DWORD kCancelAfter = 20;
const DWORD kCheckInterval = 10;
// Once the reader has left its loop it only returns; this bounds the wait for
// its thread to end (which the loader may hold up while it runs an entry
// point).
const DWORD kThreadExitWait = 250;
const int kDiscardPasses = 100;

// Ends the wait for a reader thread: 1 when no reader is left running on the
// object (its handle released and cleared), 0 when one still runs. The
// reader's own thread never waits for itself: a stop asked from the reader
// (an override of WritePortData that stops the port) returns at once, and
// the reader ends as soon as it is back at its stop test; its handle is
// collected by the next ClosePort, OpenPort or the destructor. A reader held
// up past the bound (only code of the host's own can hold it that long) is
// left to end by itself and collected likewise; it is never ended by force,
// since it may hold the pool's lock. A reader that waits for input says so
// in its object's state (null for an object without: its reader never
// waits), read afresh at every check.
int CollectReader(HANDLE* const line, HANDLE* thread, const volatile int* done,
                  const QelObjectState* state) {
    if (*thread == nullptr) return 1;
    if (GetThreadId(*thread) == GetCurrentThreadId()) return 0;
    const DWORD start = GetTickCount();
    while (!QelAtomicLoad(done)) {
        const DWORD waited = GetTickCount() - start;
        if (waited >= kReaderStopWait) return 0;
        const bool inWait = state != nullptr && QelAtomicLoad(&state->receive.reader.waiting);
        if (inWait || waited >= kCancelAfter) {
            // The line is read afresh: a reconnecting reader replaces it.
            QelLineCancel(__atomic_load_n(line, __ATOMIC_ACQUIRE), *thread);
        }
        const DWORD ended = WaitForSingleObject(*thread, kCheckInterval);
        // A thread that ended without a word is over all the same; a wait
        // that fails keeps the checks apart by a pause.
        if (ended == WAIT_OBJECT_0) break;
        if (ended != WAIT_TIMEOUT) Sleep(kCheckInterval);
    }
    if (QelAtomicLoad(done)) WaitForSingleObject(*thread, kThreadExitWait);
    CloseHandle(*thread);
    *thread = nullptr;
    return 1;
}

}  // namespace

int CQel_Uart::OpenPort(unsigned char port) {
    QelObjectState* state = QelStateOf(m_pRxPool);
    // A started object already has its reader and its line; one whose
    // earlier reader has not ended yet stays stopped.
    if (!QelUartCompanion::MayStart(*this, state)) return 1;
    m_nPortNumber = port;
    char path[kComPathSize];
    QelComDevicePath(port, path);
    // The reader starts whether or not the line opened: it then reads from
    // a line the host opened that could not be closed, or notes that there
    // is none.
    QelUartCompanion::StartOnPath(*this, state, path, {kOpenPortLine, true, true, false});
    return 1;
}

// m_bStarted and m_hReadThread are read and written under the pool's lock: a
// reader may ask for the stop itself (from an override of WritePortData), and
// a start holds the lock until it has published the reader it starts.
int QelUartCompanion::MayStart(CQel_Uart& port, QelObjectState* state) {
    CPacketPool* pool = port.m_pRxPool;
    pool->Lock();
    const int started = port.m_bStarted;
    HANDLE reader = port.m_hReadThread;
    pool->Unlock();
    // A second reader would share the line and leak the first one's handle.
    if (started) return 0;
    // A reader of an earlier start that has not ended yet would share the
    // line and the pool with the new one.
    if (reader == nullptr) return 1;
    if (!CollectReader(&port.m_hPort, &reader, &port.m_bReadThreadDone, state)) return 0;
    pool->Lock();
    port.m_hReadThread = nullptr;
    pool->Unlock();
    return 1;
}

int QelUartCompanion::StartOnPath(CQel_Uart& port, QelObjectState* state, const char* path,
                                  const QelStartPlan& plan) {
    // A line the host opened itself is closed first, so that its handle is
    // not overwritten and leaked. One that cannot be closed stays held and
    // no other is opened over it: the start goes on as for a path whose line
    // did not open.
    const bool opened = port.Close() && OpenLine(port, path, plan.line);
    if (opened) port.SetTimeout(kOpenedTimeout);
    if (!opened && !plan.startWithoutLine) return 0;
    if (!plan.startReader) return 1;
    if (plan.discardInput) QelLineDiscardInput(port.m_hPort);

    CPacketPool* pool = port.m_pRxPool;
    if (state != nullptr) {
        // The assembler starts empty: a partial frame never joins bytes read
        // before a stop to bytes read after it.
        QelResetAssembler(state->receive.assembler);
    }
    ResetEvent(port.m_hReadStopEvent);
    QelAtomicStore(&port.m_bReadThreadDone, 0);
    if (state != nullptr) QelNoteStarted(state->receive);
    pool->Lock();
    port.m_hReadThread = CreateThread(nullptr, 0, &CQel_Uart::ReadData_Thread, &port, 0, nullptr);
    const bool running = port.m_hReadThread != nullptr;
    port.m_bStarted = 1;
    pool->Unlock();
    // Without a reader no frame comes: hosts waiting for one are not kept.
    if (!running && state != nullptr) QelNoteStopped(pool, state->receive);
    return opened ? 1 : 0;
}

int CQel_Uart::ClosePort() {
    CPacketPool* pool = m_pRxPool;
    QelObjectState* state = QelStateOf(pool);
    pool->Lock();
    const int started = m_bStarted;
    HANDLE reader = m_hReadThread;
    pool->Unlock();
    if (!started) {
        // A reader that was stopped from its own thread, or held up past the
        // bound, is collected once it has ended.
        if (reader != nullptr && CollectReader(&m_hPort, &reader, &m_bReadThreadDone, state)) {
            pool->Lock();
            m_hReadThread = nullptr;
            pool->Unlock();
        }
        return 0;
    }

    // A reader that waits for input sees the stop at once: it is either
    // before its last stop test ahead of the read, or in the read, which is
    // cancelled (CollectReader).
    SetEvent(m_hReadStopEvent);
    const int collected = CollectReader(&m_hPort, &reader, &m_bReadThreadDone, state);
    pool->Lock();
    if (collected) m_hReadThread = nullptr;
    m_bStarted = 0;
    pool->Unlock();
    // No more frames come: hosts waiting for one are woken.
    if (state != nullptr) QelNoteStopped(pool, state->receive);

    if (m_hPort == INVALID_HANDLE_VALUE) return 0;
    // A host thread may be sending: the handle is closed under the send
    // guard, so that no send uses it once it is being closed. Sends of this
    // object that hold the line past the guard's bound close it themselves
    // when they end (send_guard.h), so ClosePort returns within its bound.
    QelCloseLine(pool, state != nullptr ? &state->send : nullptr, &m_hPort, true);

    // Up to 100 of the oldest queued frames are discarded; the rest stay
    // readable. Each one takes the lock anew so readers can interleave.
    QelPoolDropOldest(pool, kDiscardPasses);
    return 1;
}
