// The reader thread and the host's frame read-out.
#include "qel_uart/qel_uart.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/reader_wait.h"
#include "receive/frame_assembler.h"
#include "receive/frame_wait.h"
#include "receive/line_setup.h"
#include "receive/pool_queue.h"
#include "receive/reader_timing.h"
#include "receive/receive_state.h"
#include "transmit/line_failure.h"
#include "transmit/send_guard.h"
#include "transmit/send_state.h"

namespace {

// Puts a completed frame in the next node of the read's batch. The first
// frame of a read takes one node, as a read that completes one frame needs
// no more; a second takes nodes for as many of the rest as the read can
// hold, up to kBatchTake at a time. A pool without nodes drops the frame.
void AddFrame(CPacketPool* pool, QelPoolBatch& batch, const unsigned char* frame,
              unsigned short length, unsigned int framesLeft) {
    const unsigned int want =
        batch.frames == 0 ? 1 : framesLeft < kBatchTake ? framesLeft : kBatchTake;
    CPacketNode* node = QelPoolBatchNode(pool, batch, want);
    if (node == nullptr) return;
    QelCopy(node->m_Data, frame, length);
    node->m_nLength = length;
    QelPoolBatchAdd(batch, node);
}

// Queues the frames of the batch in one locked step, counts them, and wakes
// the waiting hosts once for all of them.
void QueueBatch(CPacketPool* pool, QelReceiveState& state, QelPoolBatch& batch) {
    const unsigned int frames = batch.frames;
    const unsigned int displaced = batch.displaced;
    QelPoolQueueBatch(pool, batch);
    batch.frames = 0;
    batch.displaced = 0;
    if (displaced > 0) QelCount(&state.counters.framesDisplaced, displaced);
    if (frames == 0) return;
    QelCount(&state.counters.framesQueued, frames);
    QelWakeFrameWaiters(state);
}

// Whether fewer than a quarter of the pool's nodes are free.
bool PoolNearlyFull(CPacketPool* pool) { return QelPoolFreeCount(pool) < pool->m_nNodes / 4; }

// The pace of the line as it is set now, behind its adapter.
QelLinePace PaceOfLine(HANDLE line) {
    DWORD baud = 0;
    DWORD bits = 0;
    QelLineRate(line, &baud, &bits);
    return QelPaceOf(baud, bits, QelLineDeliveryPeriod(line), QelLinePacketBytes(line),
                     QelClockStep());
}

// One read of the line into `buffer`. A waiting read is cancelled by
// ClosePort: the flag, then one more stop test, so that a ClosePort that set
// the stop event after the pass's test either finds the flag and cancels the
// read, or is seen here (the event's own lock orders the two). False when a
// stop came first. A read that fails leaves its reason in `why` (`name` is
// the line's path).
bool ReadLine(HANDLE line, HANDLE stop, QelReceiveState& state, bool waiting, unsigned char* buffer,
              QelReadResult* result, DWORD* count, const char* name, QelFailureRecord* why) {
    *count = 0;
    BOOL ok = 0;
    if (waiting) {
        QelAtomicStore(&state.reader.waiting, 1);
        if (WaitForSingleObject(stop, 0) != WAIT_TIMEOUT) {
            QelAtomicStore(&state.reader.waiting, 0);
            return false;
        }
        ok = QelLineRead(line, buffer, QEL_READ_LINE_MAX, count);
        QelAtomicStore(&state.reader.waiting, 0);
    } else {
        ok = QelLineRead(line, buffer, QEL_READ_LINE_MAX, count);
    }
    if (!ok) QelWordLineFailure(kQelLineRead, name, why);
    if (!ok || *count > QEL_READ_LINE_MAX) *count = 0;
    *result = !ok ? kReadFailed : *count > 0 ? kReadBytes : kReadNothing;
    // Bytes the line dropped below the reader made no frame either.
    if (const DWORD lost = QelLineBytesLost(line)) QelCount(&state.counters.bytesDropped, lost);
    return true;
}

// What one reader thread carries from pass to pass: the parts of the object
// it works on, the line's settings its pace was taken at, and the timing
// machine with the step it gave last.
struct ReaderLoop {
    CQel_Uart* self;
    CPacketPool* pool;
    QelReceiveState& state;
    QelSendState* send;  // the object's line guard and failure record
    HANDLE* line;  // the object's line, taken afresh at each use
    unsigned char** frame;  // the object's m_pPacket and m_wPacketLen
    unsigned short* frameLength;
    const char* name;  // the object's m_szPortName: the path a reconnect opens
    unsigned int settings;
    QelReaderTiming timing;
    QelReaderStep step;
    QelPoolBatch batch;  // the frames of the read being assembled
    unsigned int framesLeft;  // the most frames the rest of that read can complete
    // Why the last read failed: kept for the host once the failure proves a
    // hang-up rather than a stop.
    QelFailureRecord readFailure;
    // A reconnecting reader's backoff: the wait before its next look, the
    // clock when a reconnect last brought the line back, and whether the
    // line has brought no byte since.
    DWORD look;
    DWORD backAt;
    bool silentSinceBack;
};

// The timing of a reader that starts now, on the line as it is set, for an
// assembler that searches (as at every start).
void StartTiming(ReaderLoop& r) {
    r.settings = __atomic_load_n(&r.state.reader.settings, __ATOMIC_ACQUIRE);
    r.timing = QelStartTiming(QelAtomicLoad(&r.state.reader.wakeOnInput) != 0,
                              QelLineLongestInputWait(*r.line), PaceOfLine(*r.line),
                              GetTickCount());
    r.step = QelFirstStep(r.timing);
}

// The host may switch the way of reading, or set the line anew, at any
// time: the reader follows from this pass on, and gives the line the read
// time-outs of the step when they changed. Whether this pass's read waits.
bool FollowTheHost(ReaderLoop& r) {
    const bool waiting = QelAtomicLoad(&r.state.reader.wakeOnInput) != 0;
    if (waiting != r.timing.waiting) {
        r.timing.waiting = waiting;
        r.step.readWait = waiting ? r.timing.pace.holdMs : 0;
    }
    const unsigned int now = __atomic_load_n(&r.state.reader.settings, __ATOMIC_ACQUIRE);
    if (now != r.settings) {
        r.settings = now;
        r.timing.pace = PaceOfLine(*r.line);
    }
    const DWORD readWait = waiting ? r.step.readWait : 0;
    if (r.step.refreshTimeouts || readWait != r.state.reader.readWait) {
        __atomic_store_n(&r.state.reader.readWait, readWait, __ATOMIC_RELEASE);
        QelSetLineTimeouts(*r.line, readWait);
    }
    return waiting;
}

// Puts the frames of one assembler result and of the results behind it in
// the same chunk in the read's batch, in order; the resend request first,
// as the bytes that asked for it came first, through the virtual table so
// that an override receives it.
void Take(ReaderLoop& r, QelAssembly a) {
    for (;;) {
        QelCountAssembly(r.state.counters, a);
        if (a.resend) r.self->WritePortData(nullptr, 0);
        if (a.frame != nullptr) {
            *r.frame = const_cast<unsigned char*>(a.frame);
            *r.frameLength = a.frameLength;
            AddFrame(r.pool, r.batch, a.frame, a.frameLength, r.framesLeft);
            if (r.framesLeft > 1) --r.framesLeft;
        }
        if (!a.more) return;
        a = QelAssemble(r.state.assembler, a.next, a.nextLength);
    }
}

// What a read returned at `at`, to the assembler (a quiet line first, then
// the bytes, in chunks of at most QEL_READ_MAX), the frames they completed
// queued in one step, and the timing's next step from what it then looks
// like. The timing sees the read as one: a read of a chunk or more is a
// read that the line filled.
void AssembleRead(ReaderLoop& r, bool waiting, QelReadResult result, unsigned char* buffer,
                  DWORD count, DWORD at) {
    QelAssemblerState& a = r.state.assembler;
    QelSetAssemblerCheck(a, QelAtomicLoad(&r.state.reader.frameCheck));
    // No more frames can complete than the held bytes and the read's make
    // at the shortest length, and one the quiet line confirms.
    r.framesLeft = (QelAssemblerHeld(a) + count) / QEL_FRAME_MIN + 1;
    if (count > 0) r.silentSinceBack = false;
    const QelLineSilence silence = QelReadDone(r.timing, result, count, at,
                                               QelAssemblerWaitsForQuiet(a), QelAssemblerHeld(a) > 0);
    if (silence == kLineQuiet) Take(r, QelAssembleQuiet(a));
    if (silence == kLineSettled) Take(r, QelAssembleSettle(a));
    for (DWORD done = 0; done < count;) {
        const DWORD chunk = count - done < QEL_READ_MAX ? count - done : QEL_READ_MAX;
        Take(r, QelAssemble(a, buffer + done, chunk));
        done += chunk;
    }
    QueueBatch(r.pool, r.state, r.batch);
    const QelReceiveView view = {QelAssemblerWaitsForQuiet(a), QelAssemblerHeld(a) > 0,
                                 QelAssemblerLacks(a),
                                 result == kReadBytes && waiting && PoolNearlyFull(r.pool)};
    r.step = QelAfterRead(r.timing, result, count < QEL_READ_MAX ? count : QEL_READ_MAX, at, view);
}

// A reconnecting reader's first look for a device that went away, and the
// longest it waits between two looks: where the platform cannot watch the
// path it backs off from the first to the longest, and where it can the
// longest is the floor beside the watch. At most one wake-up a second while
// the device is away.
const DWORD kFirstLook = 20;
const DWORD kLongestLook = 1000;

// The size of the object's m_szPortName.
const unsigned int kPortNameSize = 256;

// Opens the object's path again and gives the line the settings the host
// asked last (never what the line reported: a server may answer late, or
// with another rate); true when the line is back with them. A line that
// refuses them is closed again: the reconnect failed, as an open that fails.
bool Reopen(ReaderLoop& r) {
    // Open copies the path into the object's name, which is where it reads
    // it from: a copy of its own.
    char name[kPortNameSize];
    QelCopy(name, r.name, sizeof name);
    name[sizeof name - 1] = '\0';
    if (!r.self->Open(name)) return false;
    const QelAskedLine asked = QelAskedLineOf(r.pool, r.state);
    if (!asked.asked) return true;
    if (QelApplyAskedLine(*r.line, asked)) return true;
    QelNoteSettingsRefused(r.pool, &r.send->failure, name, asked.baudRate, asked.byteSize,
                           asked.parity, asked.stopBits);
    QelCloseLine(r.pool, r.send, r.line, true);
    return false;
}

// The line hung up and the object reconnects: what the assembler holds is
// dropped (a frame held in part never joins bytes from after the gap), the
// dead handle is closed, and the path is opened again once it is back, woken
// when the platform sees the path's folder change, else by a look that
// backs off to once a second; the frames queued before the gap stay queued.
// False when a stop came first; ClosePort ends the wait at once.
bool Reconnect(ReaderLoop& r, HANDLE stop) {
    QelAssemblerState& a = r.state.assembler;
    if (a.length > 0) {
        QelCount(&r.state.counters.bytesDropped, a.length);
        QelCount(&r.state.counters.framesGivenUp);
    }
    QelResetAssembler(a);
    QelCloseLine(r.pool, r.send, r.line, true);
    // A line that came back and hung up again within the longest look
    // without bringing a byte (a server that takes each connection and ends
    // it soon after) was not back: the backoff goes on where it was, as
    // after an open that failed, instead of starting again at once.
    DWORD& look = r.look;
    if (r.silentSinceBack && GetTickCount() - r.backAt < kLongestLook) {
        if (WaitForSingleObject(stop, look) != WAIT_TIMEOUT) return false;
        look = look < kLongestLook / 2 ? look * 2 : kLongestLook;
    } else {
        look = kFirstLook;
    }
    r.silentSinceBack = false;
    for (;;) {
        if (WaitForSingleObject(stop, 0) != WAIT_TIMEOUT) return false;
        if (Reopen(r)) break;
        // The flag, then one more stop test, as before a waiting read: a
        // ClosePort either cancels the wait or is seen here.
        QelAtomicStore(&r.state.reader.waiting, 1);
        if (WaitForSingleObject(stop, 0) != WAIT_TIMEOUT) {
            QelAtomicStore(&r.state.reader.waiting, 0);
            return false;
        }
        // Where the platform watches the path, its change wakes the wait,
        // and a look a second is the floor; elsewhere the looks back off.
        const int seen = QelWaitForDevice(r.name, kLongestLook);
        QelAtomicStore(&r.state.reader.waiting, 0);
        if (seen == kDeviceCannotWatch) {
            if (WaitForSingleObject(stop, look) != WAIT_TIMEOUT) return false;
            look = look < kLongestLook / 2 ? look * 2 : kLongestLook;
        }
    }
    QelNoteReconnected(r.pool, r.state);
    r.backAt = GetTickCount();
    r.silentSinceBack = true;
    StartTiming(r);
    r.step.refreshTimeouts = true;
    return true;
}

// The step's pause before the next read. A polling reader's pause is the
// plain one; a waiting reader's, and the pause after a failed read, end at
// once at a stop. A failure that no stop explains is a hang-up, after which
// a reconnecting reader opens the line again. False when a stop came.
bool PauseAfterRead(ReaderLoop& r, HANDLE stop, bool waiting) {
    if (r.step.hangUp) {
        if (WaitForSingleObject(stop, r.step.pause) != WAIT_TIMEOUT) return false;
        if (!QelAtomicLoad(&r.state.hungUp)) QelKeepFailure(r.pool, &r.send->failure, r.readFailure);
        QelNoteHangUp(r.pool, r.state);
        if (QelAtomicLoad(&r.state.reader.reconnect)) return Reconnect(r, stop);
    } else if (r.step.pause > 0) {
        if (waiting) {
            WaitForSingleObject(stop, r.step.pause);
        } else {
            Sleep(r.step.pause);
        }
    }
    return true;
}

// Reads return at once again, as SetTimeout leaves them.
void StopTiming(ReaderLoop& r) {
    if (r.state.reader.readWait != 0) {
        __atomic_store_n(&r.state.reader.readWait, 0u, __ATOMIC_RELEASE);
        QelSetLineTimeouts(*r.line, 0);
    }
}

// Reads with nowhere to go, for an object without state (a pool without
// nodes has no buffer to queue a frame in): the line is drained until the
// stop.
void DrainUntilStop(HANDLE* line, HANDLE stop, unsigned char* buffer) {
    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
        DWORD count = 0;
        QelLineRead(*line, buffer, QEL_READ_LINE_MAX, &count);
        Sleep(kPollPause);
    }
}

}  // namespace

// The reader: a read, the assembler over what it returned, the frames it
// completed queued, then the step that the timing (reader_timing.h) gives.
// The frames of one read are queued together as soon as it has been
// assembled.
unsigned long QEL_WINAPI CQel_Uart::ReadData_Thread(void* object) {
    static_assert(sizeof m_szPortName == kPortNameSize, "the name a reconnect copies");
    CQel_Uart* self = static_cast<CQel_Uart*>(object);
    QelReceiveState* state = QelReceiveStateOf(self->m_pRxPool);
    // Off the stack: the thread's buffer for every read of the line.
    unsigned char* buffer = static_cast<unsigned char*>(QelAlloc(QEL_READ_LINE_MAX));
    if (buffer != nullptr && state != nullptr) {
        ReaderLoop r = {self, self->m_pRxPool, *state, QelSendStateOf(self->m_pRxPool),
                        &self->m_hPort, &self->m_pPacket,
                        &self->m_wPacketLen, self->m_szPortName, 0, {}, {}, {}, 0, {},
                        kFirstLook, 0, false};
        StartTiming(r);
        while (WaitForSingleObject(self->m_hReadStopEvent, 0) == WAIT_TIMEOUT) {
            const bool waiting = FollowTheHost(r);
            QelReadResult result = kReadNothing;
            DWORD count = 0;
            if (!ReadLine(self->m_hPort, self->m_hReadStopEvent, *state, waiting, buffer, &result,
                          &count, r.name, &r.readFailure)) {
                break;
            }
            AssembleRead(r, waiting, result, buffer, count, GetTickCount());
            if (!PauseAfterRead(r, self->m_hReadStopEvent, waiting)) break;
        }
        StopTiming(r);
    } else if (buffer != nullptr) {
        DrainUntilStop(&self->m_hPort, self->m_hReadStopEvent, buffer);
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
    if (QelPoolLooksEmpty(pool)) return 0;
    CPacketNode* node = QelPoolTakeOldest(pool);
    if (node == nullptr) return 0;

    // A frame that does not fit the caller's buffer is dropped, so that the
    // frames behind it are not held up for ever.
    const int frameLength = node->m_nLength;
    const bool fits = static_cast<unsigned long>(frameLength) <= room;
    if (fits) {
        QelCopy(buffer, node->m_Data, static_cast<size_t>(frameLength));
        if (QelReceiveState* state = QelReceiveStateOf(pool)) {
            QelCount(&state->counters.framesDelivered);
        }
    }

    QelPoolGiveBack(pool, node);
    return fits ? static_cast<unsigned short>(frameLength) : 0;
}
