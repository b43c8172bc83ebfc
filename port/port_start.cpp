// Starting and stopping receiving on a numbered COM port.
#include "companion.h"
#include "kernel.h"
#include "memory.h"
#include "qel_uart/qel_uart.h"
#include "send_guard.h"

namespace {

// The reader's pass never blocks without bound: its read returns at once and
// a write into a line that does not drain ends after 100 ms. So it sees the
// stop event within this many pauses of 10 ms.
const int kStopPolls = 30;
// Once the reader has left its loop it only returns; this bounds the wait for
// its thread to end (which the loader may hold up while it runs an entry
// point).
const DWORD kThreadExitWait = 1000;
const int kDiscardPasses = 100;

}  // namespace

int CQel_Uart::OpenPort(unsigned char port) {
    // A started object already has its reader and its line: a second reader
    // would share the line and leak the first one's handle.
    if (m_bStarted) return 1;

    m_nPortNumber = port;
    // A line that the host opened itself is closed first, so that its handle
    // is not overwritten and leaked; if it cannot be closed, the reader reads
    // from it.
    Close();
    if (m_hPort == INVALID_HANDLE_VALUE) OpenCommPort(115200, 8, 0, 2, 1000);
    QelUartCompanion::StartReader(*this);
    return 1;
}

void QelUartCompanion::StartReader(CQel_Uart& port) {
    ResetEvent(port.m_hReadStopEvent);
    QelAtomicStore(&port.m_bReadThreadDone, 0);
    port.m_hReadThread =
        CreateThread(nullptr, 0, &CQel_Uart::ReadData_Thread, &port, 0, nullptr);
    port.m_bStarted = 1;
}

int CQel_Uart::ClosePort() {
    if (!m_bStarted) return 0;

    SetEvent(m_hReadStopEvent);
    if (m_hReadThread != nullptr) {
        // The reader is never ended by force: it may be inside the pool's
        // lock, and the discard below would then wait for ever. It is waited
        // for instead, and no thread runs on this object once ClosePort has
        // returned.
        for (int polls = 0; polls < kStopPolls && !QelAtomicLoad(&m_bReadThreadDone); ++polls) {
            Sleep(10);
        }
        WaitForSingleObject(m_hReadThread,
                            QelAtomicLoad(&m_bReadThreadDone) ? kThreadExitWait : INFINITE);
        CloseHandle(m_hReadThread);
        m_hReadThread = nullptr;
    }
    m_bStarted = 0;

    if (m_hPort == INVALID_HANDLE_VALUE) return 0;
    // A host thread may be sending: the handle is taken from the object under
    // the send guard, so that no send picks it up once it is being closed. A
    // send stuck in a write on a line that does not drain does not hold
    // ClosePort past its bound: its write already holds the handle.
    const int guarded = QelLockSendsBounded();
    HANDLE line = m_hPort;
    m_hPort = INVALID_HANDLE_VALUE;
    if (guarded) QelUnlockSends();
    CloseHandle(line);

    // Up to 100 of the oldest queued frames are discarded; the rest stay
    // readable. Each pass takes the lock anew so readers can interleave.
    CPacketPool* pool = m_pRxPool;
    for (int pass = 0; pass < kDiscardPasses; ++pass) {
        pool->Lock();
        CPacketNode* node = pool->m_ReadyList.RemoveHead();
        if (node != nullptr) pool->m_FreeList.AddHead(node);
        pool->Unlock();
    }
    return 1;
}
