// Sending frames, with the last frame kept for a bounded number of resends.
//
// The kept frame and the resend count exist once per process: one object per
// process transmits, and a resend request repeats the process's last fresh
// send on the line of the object that receives the request.
#include "qel_uart.h"

#include "kernel.h"
#include "memory.h"

namespace {

// The largest frame that a fresh send may carry, and the size of the copy
// kept for resends.
const unsigned long kMaxFrame = 1024;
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

// 1 while one thread is sending. Fresh sends and resends claim it before they
// touch the count or the kept frame and hold it across their write, so two
// sends never interleave their bytes on the line and a resend never writes a
// frame that a fresh send is replacing. A plain int that starts at 0 needs no
// initialisation at load.
volatile int g_bSending = 0;

unsigned short Write(HANDLE line, const unsigned char* bytes, DWORD count) {
    DWORD written = 0;
    if (!WriteFile(line, bytes, count, &written, nullptr)) return 0;
    return static_cast<unsigned short>(written);
}

}  // namespace

unsigned short CQel_Uart::WritePortData(unsigned char* data, unsigned long length) {
    // Without a line nothing happens at all: a resend request is not counted.
    if (m_hPort == INVALID_HANDLE_VALUE) return 0;

    if (data == nullptr && length == 0) {
        // A resend request, from the host or from the reader thread. It never
        // waits for a send that is under way: that send may be a long write
        // on the host's thread, and the reader must stay free to stop when
        // ClosePort asks. Such a request is refused and not counted.
        if (!QelAtomicTryClaim(&g_bSending)) return 0;
        if (g_nResendCount < kCountCeiling) ++g_nResendCount;
        unsigned short result = 0;
        if (g_nResendCount <= kMaxResends) {
            result = Write(m_hPort, g_LastPacket, g_dwLastPacketLen);
        }
        QelAtomicStore(&g_bSending, 0);
        return result;
    }

    // A fresh send. Without bytes to copy, or with more than the kept copy
    // holds, it is refused before anything changes.
    if (data == nullptr || length > kMaxFrame) return 0;

    // Wait for a send under way; each one ends within the line's bound on a
    // write that makes no progress.
    while (!QelAtomicTryClaim(&g_bSending)) Sleep(1);
    g_nResendCount = 0;
    QelCopy(g_LastPacket, data, length);
    g_dwLastPacketLen = static_cast<DWORD>(length);
    // The frame stays kept even when its write fails, for a later resend.
    unsigned short result = Write(m_hPort, data, static_cast<DWORD>(length));
    QelAtomicStore(&g_bSending, 0);
    return result;
}
