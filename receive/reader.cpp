// The reader thread and the host's frame read-out.
#include "frame_assembler.h"
#include "frame_wait.h"
#include "kernel.h"
#include "core_primitives.h"
#include "pool_queue.h"
#include "reader_wait.h"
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

// The pause of a polling reader between reads that return less than a
// buffer, and how long the line must stay quiet for a quiet pass.
const DWORD kPause = 10;

// A waiting reader's read waits for the first byte up to kPause while bytes
// have come since the line was last quiet: the end of such a wait without
// bytes is the quiet pass, after the same quiet time as a polling reader's.
// (A quiet time as short as the gather below would take a pause of a few
// milliseconds inside a frame, a device's own hiccup or an adapter's
// latency, for the end of what the device sent.) Otherwise the read waits
// as long as the platform lets it: on an idle line the reader sleeps.
//
// After a read that brought only a few bytes, the reader gathers before it
// reads again: a line that hands its bytes on one or two at a time (a UART
// whose driver passes every byte on at once) would otherwise wake it once a
// character. The gather is the time of kGatherChars characters at the line's
// rate, at least 1 ms and at most the pause: 1 ms at 115200 bit/s, about what
// a UART's receive FIFO holds and the period at which USB adapters hand on
// what they received, so that the next read takes a millisecond's bytes. A
// read that brought more shows a line that delivers in bursts, and the
// reader waits for the next one at once, which keeps the delay of a frame
// near the time its last burst arrives.
const DWORD kGatherChars = 10;
const DWORD kFewBytes = 8;

// While a frame is held in part, its declared length tells when the line
// can have delivered the rest at its rate: reading earlier only wakes the
// reader for bytes that cannot complete it. So it naps until a millisecond
// before then, so that the frame's last bytes still find it waiting, but
// for at most kLongestNap: the line's quiet time is 10 ms, and a device that
// stops in the middle of a frame is still seen to stop within 15 ms, as a
// polling reader sees it within its two pauses. A line that delivers faster
// than its rate (a pseudo-terminal, an adapter that buffers) shows it by a
// read that brought more than the rate allows since the read before; the
// reader then does not nap.
const DWORD kLongestNap = 5;

// The line's character time in microseconds, and the gather time.
struct LinePace {
    DWORD charMicros = 0;
    DWORD gather = 0;
};

LinePace PaceOf(HANDLE line) {
    DWORD baud = 0;
    DWORD bits = 0;
    QelLineRate(line, &baud, &bits);
    LinePace pace;
    pace.charMicros = (bits * 1000000u + baud - 1) / baud;
    const DWORD ms = (kGatherChars * pace.charMicros + 999u) / 1000u;
    pace.gather = ms < 1 ? 1 : ms > kPause ? kPause : ms;
    return pace;
}

// How long to nap after a read of `count` bytes, `since` ms after the read
// before it, with `lacks` bytes still missing from the held frame.
DWORD NapTime(const LinePace& pace, unsigned int lacks, DWORD count, DWORD since) {
    if (lacks == 0 || pace.charMicros == 0) return 0;
    // The bytes the line can carry in the time since the read before, with
    // a tick of the clock to spare either side. In 32 bits (the DLL has no
    // 64-bit division): past 100 s any read is within the rate.
    const DWORD span = since < 100000u ? since + 2 : 100000u;
    if (count > span * 1000u / pace.charMicros) return 0;
    // At most 1024 bytes of at most about 0.3 s each: 32 bits hold it.
    const DWORD restMs = lacks * pace.charMicros / 1000u;
    if (restMs <= 1) return 0;
    return restMs - 1 < kLongestNap ? restMs - 1 : kLongestNap;
}

// Whether fewer than a quarter of the pool's nodes are free.
bool PoolNearlyFull(CPacketPool* pool) { return QelPoolFreeCount(pool) < pool->m_nNodes / 4; }

}  // namespace

// The reader polls the line, or waits for input (see QelReaderState). Both
// ways keep every rule of the receive path: reads of up to 1024 bytes, a
// full read followed by another at once, the same assembler, the same quiet
// time before a held partial frame gives way to a new frame.
unsigned long QEL_WINAPI CQel_Uart::ReadData_Thread(void* object) {
    CQel_Uart* self = static_cast<CQel_Uart*>(object);
    QelLineState* state = QelStateOf(self->m_pRxPool);
    // Hands the bytes of one read to the assembler and queues every frame
    // they complete. One read may complete several frames; each is copied
    // into a node before the assembler looks at the bytes behind it.
    auto assemble = [self](unsigned char* chunk, DWORD count) {
        unsigned short length = static_cast<unsigned short>(count);
        while (length > 0) {
            if (self->CheckPacket(chunk, length)) {
                QueueFrame(self->m_pRxPool, self->m_pPacket, self->m_wPacketLen);
            }
            QelFollowingBytes(self->m_pRxPool, &chunk, &length);
        }
    };
    // Off the stack: the thread's buffer for every read of the line.
    unsigned char* buffer = static_cast<unsigned char*>(QelAlloc(QEL_FRAME_MAX));
    if (buffer != nullptr) {
        DWORD last = 0;         // what the read before this one returned
        bool heard = false;     // bytes came since the line was last quiet
        LinePace pace;          // the line's, once a wait has brought bytes
        DWORD readAt = 0;       // the clock when the last read returned bytes
        DWORD emptyAt = 0;      // the clock when a wait last ended without bytes
        int emptyWaits = 0;     // waits that ended without bytes within that tick
        bool stale = false;     // the line's time-outs are to be set afresh
        while (WaitForSingleObject(self->m_hReadStopEvent, 0) == WAIT_TIMEOUT) {
            const bool wake = state != nullptr && QelAtomicLoad(&state->reader.wakeOnInput);
            DWORD readWait = 0;
            if (wake) readWait = heard ? kPause : QelLongestInputWait();
            if (state != nullptr && (stale || readWait != state->reader.readWait)) {
                __atomic_store_n(&state->reader.readWait, readWait, __ATOMIC_RELEASE);
                QelSetLineTimeouts(self->m_hPort, readWait);
                stale = false;
            }

            DWORD count = 0;
            BOOL ok = 0;
            if (wake) {
                // The flag, then one more stop test: a ClosePort that set the
                // stop event after the test above either finds the flag and
                // cancels the read, or is seen here (the event's own lock
                // orders the two).
                QelAtomicStore(&state->reader.waiting, 1);
                if (WaitForSingleObject(self->m_hReadStopEvent, 0) != WAIT_TIMEOUT) {
                    QelAtomicStore(&state->reader.waiting, 0);
                    break;
                }
                ok = ReadFile(self->m_hPort, buffer, QEL_FRAME_MAX, &count, nullptr);
                QelAtomicStore(&state->reader.waiting, 0);
            } else {
                ok = ReadFile(self->m_hPort, buffer, QEL_FRAME_MAX, &count, nullptr);
                if (!ok) QelNoteHangUp(self->m_pRxPool);
            }
            if (count > QEL_FRAME_MAX) count = 0;

            if (count == 0 && wake) {
                if (ok) {
                    // The quiet pass of a waiting reader: its read waited
                    // for input and the wait ended without bytes. After
                    // bytes that wait was kPause long, the quiet time of a
                    // polling reader.
                    QelQuietPass(state);
                    heard = false;
                    // No three waits end within one tick of the clock (at
                    // most 16 ms) unless the line's reads no longer wait: a
                    // call on the line beside the reader replaced its
                    // time-outs, or a driver ignores them. The time-outs are
                    // then set afresh, after a pause, so the reader never
                    // spins.
                    const DWORD now = GetTickCount();
                    emptyWaits = now == emptyAt ? emptyWaits + 1 : 1;
                    emptyAt = now;
                    if (emptyWaits >= 3) {
                        emptyWaits = 0;
                        stale = true;
                        WaitForSingleObject(self->m_hReadStopEvent, kPause);
                    }
                } else {
                    // A read that fails (a line that has gone, no line at
                    // all, a cancelled read) returns at once: the reader
                    // pauses as a polling one does, and ends at once at a
                    // stop. A failure that no stop explains is a hang-up.
                    if (WaitForSingleObject(self->m_hReadStopEvent, kPause) == WAIT_TIMEOUT) {
                        QelNoteHangUp(self->m_pRxPool);
                    }
                }
                last = 0;
                continue;
            }
            // A read that returned nothing: the line was quiet for a poll.
            if (count == 0) QelQuietPass(state);
            DWORD since = 0;  // ms since the read before that brought bytes
            if (count > 0) {
                heard = true;
                emptyWaits = 0;
                if (wake) {
                    const DWORD now = GetTickCount();
                    since = now - readAt;
                    readAt = now;
                }
            }

            const QelLineCounters before = QelCountersOf(self->m_pRxPool);
            assemble(buffer, count);
            // Bytes dropped as no frame, and neither a frame completed nor
            // one held behind them: the reader is out of step with the
            // frames. The next frame is found only in a read that holds its
            // start and its length field, which a read of a burst's few
            // bytes seldom does; a waiting reader therefore lets a poll's
            // worth of bytes gather first.
            const QelLineCounters after = QelCountersOf(self->m_pRxPool);
            const bool outOfStep = state != nullptr && !state->assembler.holding &&
                                   after.bytesDropped != before.bytesDropped &&
                                   after.framesQueued == before.framesQueued;

            // A read that filled the buffer may have left more behind in the
            // driver: read again at once, after the stop test. But a waiting
            // reader whose host reads out slower than the line fills the
            // pool pauses a moment first, so that the host catches up before
            // newer frames displace the oldest, and a line that can wait (a
            // pseudo-terminal) is held back.
            if (wake && count > 0 && PoolNearlyFull(self->m_pRxPool)) {
                WaitForSingleObject(self->m_hReadStopEvent, 1);
            } else if (count < QEL_FRAME_MAX) {
                if (wake) {
                    if (pace.charMicros == 0) pace = PaceOf(self->m_hPort);
                    // After full reads the line is plainly faster than its
                    // rate: no nap.
                    const DWORD nap = last == QEL_FRAME_MAX
                                          ? 0
                                          : NapTime(pace, QelHeldFrameLacks(self->m_pRxPool),
                                                    count, since);
                    if (outOfStep) {
                        WaitForSingleObject(self->m_hReadStopEvent, kPause);
                    } else if (nap > 0) {
                        // A nap that a stop ends at once.
                        WaitForSingleObject(self->m_hReadStopEvent, nap);
                    } else if (count < kFewBytes) {
                        Sleep(pace.gather);
                    }
                } else {
                    // A read that returned less ends the pass with the pause;
                    // after a burst of full reads the pause is short, since a
                    // line that just filled the buffer fills the driver's
                    // again within a poll.
                    Sleep(last == QEL_FRAME_MAX ? 1 : kPause);
                }
            }
            last = count;
        }
        // Reads return at once again, as SetTimeout leaves them.
        if (state != nullptr && state->reader.readWait != 0) {
            __atomic_store_n(&state->reader.readWait, 0u, __ATOMIC_RELEASE);
            QelSetLineTimeouts(self->m_hPort, 0);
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
