// The reader thread and the host's frame read-out.
#include "frame_assembler.h"
#include "frame_wait.h"
#include "kernel.h"
#include "core_primitives.h"
#include "pool_queue.h"
#include "qel_uart/qel_uart.h"

namespace {

// Takes a node (the oldest queued frame's when none is free), fills it
// outside the lock and queues it. A pool without nodes drops the frame.
void QueueFrame(CPacketPool* pool, const unsigned char* frame, unsigned short length) {
    QelLineState* state = QelStateOf(pool);
    bool displaced = false;
    CPacketNode* node = QelPoolTakeForFill(pool, &displaced);
    if (node == nullptr) return;

    QelCopy(node->m_Data, frame, length);
    node->m_nLength = length;

    QelPoolQueue(pool, node);
    if (state != nullptr) {
        if (displaced) QelCount(&state->counters.framesDisplaced);
        QelCount(&state->counters.framesQueued);
        QelWakeFrameWaiters(state);
    }
}

}  // namespace

unsigned long QEL_WINAPI CQel_Uart::ReadData_Thread(void* object) {
    CQel_Uart* self = static_cast<CQel_Uart*>(object);
    // Off the stack: the thread's buffer for every read of the line.
    unsigned char* buffer = static_cast<unsigned char*>(QelAlloc(QEL_FRAME_MAX));
    if (buffer != nullptr) {
        DWORD last = 0;  // what the read before this one returned
        while (WaitForSingleObject(self->m_hReadStopEvent, 0) == WAIT_TIMEOUT) {
            DWORD count = 0;
            if (!ReadFile(self->m_hPort, buffer, QEL_FRAME_MAX, &count, nullptr)) {
                QelNoteHangUp(self->m_pRxPool);
            }
            if (count > QEL_FRAME_MAX) count = 0;
            // A read that returned nothing: the line was quiet for a poll.
            if (count == 0) QelQuietPass(QelStateOf(self->m_pRxPool));

            // One read may complete several frames; each is copied into a
            // node before the assembler looks at the bytes behind it.
            unsigned char* chunk = buffer;
            unsigned short length = static_cast<unsigned short>(count);
            while (length > 0) {
                if (self->CheckPacket(chunk, length)) {
                    QueueFrame(self->m_pRxPool, self->m_pPacket, self->m_wPacketLen);
                }
                QelFollowingBytes(self->m_pRxPool, &chunk, &length);
            }
            // A read that filled the buffer may have left more behind in the
            // driver: read again at once, after the stop test. A read that
            // returned less ends the pass with the pause; after a burst of
            // full reads the pause is short, since a line that just filled
            // the buffer fills the driver's again within a poll.
            if (count < QEL_FRAME_MAX) Sleep(last == QEL_FRAME_MAX ? 1 : 10);
            last = count;
        }
        QelFree(buffer);
    }
    // Last act on the object: ClosePort may release it as soon as it sees this.
    QelAtomicStore(&self->m_bReadThreadDone, 1);
    return 0xFFFFFFFFu;
}

unsigned short CQel_Uart::ReadPortData(unsigned char* buffer, unsigned long length) {
    if (buffer == nullptr) return 0;
    // A length of 0 is a buffer that holds any frame the assembler completes.
    const unsigned long room = length != 0 ? length : QEL_FRAME_MAX;
    CPacketPool* pool = m_pRxPool;
    CPacketNode* node = QelPoolTakeOldest(pool);
    if (node == nullptr) return 0;

    // A frame that does not fit the caller's buffer is dropped, so that the
    // frames behind it are not held up for ever.
    const int frameLength = node->m_nLength;
    const bool fits = static_cast<unsigned long>(frameLength) <= room;
    if (fits) {
        QelCopy(buffer, node->m_Data, static_cast<size_t>(frameLength));
        if (QelLineState* state = QelStateOf(pool)) QelCount(&state->counters.framesDelivered);
    }

    QelPoolGiveBack(pool, node);
    return fits ? static_cast<unsigned short>(frameLength) : 0;
}
