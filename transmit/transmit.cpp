// Sending frames, with the last frame kept for a bounded number of resends.
//
// The kept frame and the resend count exist once per process: one object per
// process transmits, and a resend request repeats the process's last fresh
// send on the line of the object that receives the request.
#include "qel_uart/qel_uart.h"

#include "kernel.h"
#include "memory.h"
#include "send_guard.h"

namespace {

// The largest frame that a fresh send may carry, and the size of the copy
// kept for resends.
const unsigned long kMaxFrame = 1024;
// How long, in milliseconds, an operation that closes or replaces the line
// waits for a send under way.
const int kLineChangeWait = 200;
// Resend requests served after each fresh send.
const int kMaxResends = 3;
// The count stops here, so that a device that keeps sending garbage for
// months cannot wrap it back to a value that is served again.
const int kCountCeiling = 0x7FFFFFFF;

// Resend requests made since the last fresh send.
int g_nResendCount = 0;
// The frame of the last fresh send, and its length (0 when none is kept).
unsigned char g_LastPacket[kMaxFrame];
DWORD g_dwLastPacketLen = 0;

// 1 while one thread is sending or changing the line. Fresh sends and
// resends claim it before they look at the line or touch the count or the
// kept frame, and hold it across their write, so two sends never interleave
// their bytes on the line, a resend never writes a frame that a fresh send is
// replacing, and no send writes to a handle being closed. A plain int that
// starts at 0 needs no initialisation at load.
volatile int g_bSending = 0;

unsigned short Write(HANDLE line, const unsigned char* bytes, DWORD count) {
    DWORD written = 0;
    if (!WriteFile(line, bytes, count, &written, nullptr)) return 0;
    return static_cast<unsigned short>(written);
}

}  // namespace

// 1 while an operation waits to close or replace the line: new sends hold
// back, so that a host thread sending in a loop cannot keep it waiting.
volatile int g_bLineChangeWaiting = 0;

// Each holder ends within the line's bound on a write that makes no progress.
void QelLockSends() {
    while (QelAtomicLoad(&g_bLineChangeWaiting) || !QelAtomicTryClaim(&g_bSending)) Sleep(1);
}

int QelTryLockSends() {
    return !QelAtomicLoad(&g_bLineChangeWaiting) && QelAtomicTryClaim(&g_bSending);
}

int QelLockSendsBounded() {
    QelAtomicStore(&g_bLineChangeWaiting, 1);
    int taken = 1;
    for (int waited = 0; !QelAtomicTryClaim(&g_bSending); ++waited) {
        if (waited >= kLineChangeWait) {
            taken = 0;
            break;
        }
        Sleep(1);
    }
    QelAtomicStore(&g_bLineChangeWaiting, 0);
    return taken;
}

void QelUnlockSends() { QelAtomicStore(&g_bSending, 0); }

unsigned short CQel_Uart::WritePortData(unsigned char* data, unsigned long length) {
    const bool resend = data == nullptr && length == 0;
    // A fresh send without bytes to copy, or with more than the kept copy
    // holds, is refused before anything changes.
    if (!resend && (data == nullptr || length > kMaxFrame)) return 0;

    if (resend) {
        // A resend request, from the host or from the reader thread. It never
        // waits for a send that is under way: that send may be a long write
        // on the host's thread, and the reader must stay free to stop when
        // ClosePort asks. Such a request is refused and not counted.
        if (!QelTryLockSends()) return 0;
    } else {
        QelLockSends();
    }
    // Without a line nothing happens at all: a resend request is not counted
    // and a fresh send is not kept.
    if (m_hPort == INVALID_HANDLE_VALUE) {
        QelUnlockSends();
        return 0;
    }

    unsigned short result = 0;
    if (resend) {
        if (g_nResendCount < kCountCeiling) ++g_nResendCount;
        if (g_nResendCount <= kMaxResends) {
            result = Write(m_hPort, g_LastPacket, g_dwLastPacketLen);
        }
    } else {
        g_nResendCount = 0;
        QelCopy(g_LastPacket, data, length);
        g_dwLastPacketLen = static_cast<DWORD>(length);
        // The frame stays kept even when its write fails, for a later resend.
        result = Write(m_hPort, data, static_cast<DWORD>(length));
    }
    QelUnlockSends();
    return result;
}
