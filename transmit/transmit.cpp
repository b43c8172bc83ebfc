// Sending frames, with the last frame kept for a bounded number of resends.
//
// The kept frame, the resend count and the send guard are the object's own
// (transmit/send_state.h): a resend request repeats the last fresh send made on the
// same object, on its own line.
#include "qel_uart/qel_uart.h"

#include "platform/kernel.h"
#include "platform/core_primitives.h"
#include "platform/line.h"
#include "transmit/line_failure.h"
#include "transmit/send_guard.h"
#include "transmit/send_state.h"

namespace {

// The largest frame that a fresh send may carry, and the size of the copy
// kept for resends.
const unsigned long kMaxFrame = QEL_FRAME_MAX;
// Resend requests served after each fresh send.
const int kMaxResends = 3;
// The count stops here, so that a device that keeps sending garbage for
// months cannot wrap it back to a value that is served again.
const int kCountCeiling = 0x7FFFFFFF;

// Writes the bytes; a write that failed or took fewer than all of them
// leaves its reason in `failure` (null: not kept).
unsigned short Write(HANDLE line, const unsigned char* bytes, DWORD count, CPacketPool* pool,
                     QelFailureRecord* failure, const char* path) {
    DWORD written = 0;
    const BOOL ok = QelLineWrite(line, bytes, count, &written);
    if (!ok) {
        QelNoteLineFailure(pool, failure, kQelLineWrite, path);
    } else if (written < count) {
        // A write that ends at the line's write time-out succeeds, and the
        // system keeps no reason for it.
        QelNoteWriteCut(pool, failure, path, written, count);
    }
    return ok ? static_cast<unsigned short>(written) : 0;
}

}  // namespace

unsigned short CQel_Uart::WritePortData(unsigned char* data, unsigned long length) {
    const bool resend = data == nullptr && length == 0;
    // A fresh send without bytes to copy, or with more than the kept copy
    // holds, is refused before anything changes.
    CPacketPool* pool = m_pRxPool;
    QelSendState* state = QelSendStateOf(pool);
    QelFailureRecord* failure = QelFailureOf(state);
    if (!resend && (data == nullptr || length > kMaxFrame)) {
        QelNoteOwnFailure(pool, failure, data == nullptr ? "no frame to send"
                                                         : "a frame is at most 1024 bytes");
        return 0;
    }
    if (resend) {
        // A resend request, from the host or from the reader thread. It never
        // waits for a send that is under way: that send may be a long write
        // on the host's thread, and the reader must stay free to stop when
        // ClosePort asks. Such a request is refused and not counted. An
        // object without a pool keeps no frame to send again.
        if (!QelTryLockSends(state)) return 0;
    } else if (!QelLockSends(pool, state)) {
        // The sends ahead did not finish within the bound: nothing written.
        QelNoteOwnFailure(pool, failure, "the sends ahead did not finish within 2 s");
        return 0;
    }
    // Taken under the guard: no line change replaces or closes it meanwhile.
    HANDLE line = m_hPort;

    unsigned short result = 0;
    // Without a line nothing happens at all: a resend request is not counted
    // and a fresh send is not kept.
    if (line != INVALID_HANDLE_VALUE) {
        if (resend) {
            QelTransmitState& tx = state->transmit;
            if (tx.resendCount < kCountCeiling) ++tx.resendCount;
            if (tx.resendCount <= kMaxResends) {
                result = Write(line, tx.lastPacket, tx.lastLen, pool, failure, m_szPortName);
                // Served only when bytes of a kept frame went out: a request
                // with nothing kept, or whose write failed, served nothing.
                if (result != 0) __atomic_fetch_add(&state->resendsServed, 1u, __ATOMIC_RELAXED);
            }
        } else {
            if (state != nullptr) {
                QelTransmitState& tx = state->transmit;
                tx.resendCount = 0;
                QelCopy(tx.lastPacket, data, length);
                tx.lastLen = static_cast<DWORD>(length);
            }
            // The frame stays kept even when its write fails, for a later
            // resend.
            result = Write(line, data, static_cast<DWORD>(length), pool, failure, m_szPortName);
        }
    } else if (!resend) {
        QelNoteOwnFailure(pool, failure, "no line is open");
    }
    QelUnlockSends(pool, state, &m_hPort);
    return result;
}
