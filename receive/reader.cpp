// The reader thread and the host's frame read-out.
#include "qel_uart/qel_uart.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/reader_wait.h"
#include "port/object_state.h"
#include "port/serial_line.h"
#include "receive/frame_assembler.h"
#include "receive/frame_wait.h"
#include "receive/pool_queue.h"
#include "receive/reader_timing.h"

namespace {

// Takes a node (the oldest queued frame's when none is free), fills it
// outside the lock and queues it. A pool without nodes drops the frame.
void QueueFrame(CPacketPool* pool, QelObjectState& state, const unsigned char* frame,
                unsigned short length) {
    bool displaced = false;
    CPacketNode* node = QelPoolTakeForFill(pool, &displaced);
    if (node == nullptr) return;

    QelCopy(node->m_Data, frame, length);
    node->m_nLength = length;

    QelPoolQueue(pool, node);
    if (displaced) QelCount(&state.counters.framesDisplaced);
    QelCount(&state.counters.framesQueued);
    QelWakeFrameWaiters(state);
}

// Whether fewer than a quarter of the pool's nodes are free.
bool PoolNearlyFull(CPacketPool* pool) { return QelPoolFreeCount(pool) < pool->m_nNodes / 4; }

// The pace of the line as it is set now, behind its adapter.
QelLinePace PaceOfLine(HANDLE line) {
    DWORD baud = 0;
    DWORD bits = 0;
    QelLineRate(line, &baud, &bits);
    return QelPaceOf(baud, bits, QelLineDeliveryPeriod(line), QelClockStep());
}

// One read of the line into `buffer`. A waiting read is cancelled by
// ClosePort: the flag, then one more stop test, so that a ClosePort that set
// the stop event after the pass's test either finds the flag and cancels the
// read, or is seen here (the event's own lock orders the two). False when a
// stop came first.
bool ReadLine(HANDLE line, HANDLE stop, QelObjectState& state, bool waiting, unsigned char* buffer,
              QelReadResult* result, DWORD* count) {
    *count = 0;
    BOOL ok = 0;
    if (waiting) {
        QelAtomicStore(&state.reader.waiting, 1);
        if (WaitForSingleObject(stop, 0) != WAIT_TIMEOUT) {
            QelAtomicStore(&state.reader.waiting, 0);
            return false;
        }
        ok = ReadFile(line, buffer, QEL_READ_MAX, count, nullptr);
        QelAtomicStore(&state.reader.waiting, 0);
    } else {
        ok = ReadFile(line, buffer, QEL_READ_MAX, count, nullptr);
    }
    if (!ok || *count > QEL_READ_MAX) *count = 0;
    *result = !ok ? kReadFailed : *count > 0 ? kReadBytes : kReadNothing;
    return true;
}

}  // namespace

// The reader: a read, the assembler over what it returned, the frames it
// completed queued, then the step that the timing (reader_timing.h) gives.
// The frames of one read are queued as soon as it has returned.
unsigned long QEL_WINAPI CQel_Uart::ReadData_Thread(void* object) {
    CQel_Uart* self = static_cast<CQel_Uart*>(object);
    CPacketPool* pool = self->m_pRxPool;
    QelObjectState* state = QelStateOf(pool);
    // Queues the frames of one assembler result and of the results behind
    // it in the same read, in order; the resend request first, as the bytes
    // that asked for it came first, through the virtual table so that an
    // override receives it.
    auto take = [self, pool, state](QelAssembly r) {
        for (;;) {
            QelCountAssembly(state->counters, r);
            if (r.resend) self->WritePortData(nullptr, 0);
            if (r.frame != nullptr) {
                self->m_pPacket = const_cast<unsigned char*>(r.frame);
                self->m_wPacketLen = r.frameLength;
                QueueFrame(pool, *state, r.frame, r.frameLength);
            }
            if (!r.more) return;
            r = QelAssemble(state->assembler, r.next, r.nextLength);
        }
    };
    // Off the stack: the thread's buffer for every read of the line.
    unsigned char* buffer = static_cast<unsigned char*>(QelAlloc(QEL_READ_MAX));
    // Without state (a pool without nodes) nothing is assembled: there is no
    // buffer to queue a frame in.
    if (buffer != nullptr && state != nullptr) {
        unsigned int settings = __atomic_load_n(&state->reader.settings, __ATOMIC_ACQUIRE);
        QelReaderTiming timing = QelStartTiming(QelAtomicLoad(&state->reader.wakeOnInput) != 0,
                                                QelLongestInputWait(), PaceOfLine(self->m_hPort),
                                                GetTickCount());
        QelReaderStep step = QelFirstStep(timing);
        while (WaitForSingleObject(self->m_hReadStopEvent, 0) == WAIT_TIMEOUT) {
            // The host may switch the way of reading, or set the line anew,
            // at any time: the reader follows from this pass on.
            const bool waiting = QelAtomicLoad(&state->reader.wakeOnInput) != 0;
            if (waiting != timing.waiting) {
                timing.waiting = waiting;
                step.readWait = waiting ? timing.pace.holdMs : 0;
            }
            const unsigned int now = __atomic_load_n(&state->reader.settings, __ATOMIC_ACQUIRE);
            if (now != settings) {
                settings = now;
                timing.pace = PaceOfLine(self->m_hPort);
            }
            const DWORD readWait = waiting ? step.readWait : 0;
            if (step.refreshTimeouts || readWait != state->reader.readWait) {
                __atomic_store_n(&state->reader.readWait, readWait, __ATOMIC_RELEASE);
                QelSetLineTimeouts(self->m_hPort, readWait);
            }

            QelReadResult result = kReadNothing;
            DWORD count = 0;
            if (!ReadLine(self->m_hPort, self->m_hReadStopEvent, *state, waiting, buffer, &result,
                          &count)) {
                break;
            }
            const DWORD at = GetTickCount();
            QelAssemblerState& a = state->assembler;
            if (QelReadDone(timing, result, count, at, QelAssemblerWaitsForQuiet(a))) {
                take(QelAssembleQuiet(a));
            }
            if (count > 0) take(QelAssemble(a, buffer, count));

            const QelReceiveView view = {QelAssemblerWaitsForQuiet(a), QelAssemblerLacks(a),
                                         result == kReadBytes && waiting && PoolNearlyFull(pool)};
            step = QelAfterRead(timing, result, count, at, view);
            if (step.hangUp) {
                // A failure that no stop explains is a hang-up.
                if (WaitForSingleObject(self->m_hReadStopEvent, step.pause) != WAIT_TIMEOUT) break;
                QelNoteHangUp(pool, *state);
            } else if (step.pause > 0) {
                // A polling reader's pause is the plain one; a waiting
                // reader's ends at once at a stop.
                if (waiting) {
                    WaitForSingleObject(self->m_hReadStopEvent, step.pause);
                } else {
                    Sleep(step.pause);
                }
            }
        }
        // Reads return at once again, as SetTimeout leaves them.
        if (state->reader.readWait != 0) {
            __atomic_store_n(&state->reader.readWait, 0u, __ATOMIC_RELEASE);
            QelSetLineTimeouts(self->m_hPort, 0);
        }
    } else if (buffer != nullptr) {
        // Reads with nowhere to go: the line is drained until the stop.
        while (WaitForSingleObject(self->m_hReadStopEvent, 0) == WAIT_TIMEOUT) {
            DWORD count = 0;
            ReadFile(self->m_hPort, buffer, QEL_READ_MAX, &count, nullptr);
            Sleep(kPollPause);
        }
    }
    QelFree(buffer);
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
        if (QelObjectState* state = QelStateOf(pool)) QelCount(&state->counters.framesDelivered);
    }

    QelPoolGiveBack(pool, node);
    return fits ? static_cast<unsigned short>(frameLength) : 0;
}
