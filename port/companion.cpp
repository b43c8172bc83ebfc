// The companion API (qel_uart_ext.h): version, port list, receiving on a
// device path, waiting for frames, the reader's way of waiting, the counters
// and the line's hang-up.
#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/port_list.h"
#include "port/companion.h"
#include "port/object_state.h"
#include "port/serial_line.h"
#include "receive/frame_wait.h"
#include "receive/pool_queue.h"
#include "receive/reader_timing.h"

const char* QEL_UART_CALL QelUart_Version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = QEL_UART_VERSION_MAJOR;
    if (minor != nullptr) *minor = QEL_UART_VERSION_MINOR;
    if (patch != nullptr) *patch = QEL_UART_VERSION_PATCH;
    return QEL_UART_VERSION;
}

int QEL_UART_CALL QelUart_ListPorts(QelPortInfo* ports, int capacity) {
    return QelUart_ListPortsUnder(nullptr, ports, capacity);
}

int QEL_UART_CALL QelUart_ListPortsUnder(const char* root, QelPortInfo* ports, int capacity) {
    if (ports == nullptr || capacity < 0) capacity = 0;
    return QelListPorts(root, capacity > 0 ? ports : nullptr, capacity);
}

namespace {

// The object's failure record; null for an object without state.
QelFailureRecord* FailureOf(QelObjectState* state) {
    return state != nullptr ? &state->send.failure : nullptr;
}

// Whether a start may go on, with the reason kept when it may not.
bool MayStart(CQel_Uart& port, QelObjectState* state, const char* path) {
    if (path == nullptr) {
        QelNoteOwnFailure(QelUartCompanion::Pool(port), FailureOf(state), "no path to open");
        return false;
    }
    if (QelUartCompanion::MayStart(port, state)) return true;
    QelNoteOwnFailure(QelUartCompanion::Pool(port), FailureOf(state),
                      "the object is started already, or its last reader has not ended yet");
    return false;
}

}  // namespace

int QEL_UART_CALL QelUart_OpenPortPath(CQel_Uart* port, const char* path) {
    if (port == nullptr) return 0;
    QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (!MayStart(*port, state, path)) return 0;
    // OpenPort's line, but nothing starts without it.
    return QelUartCompanion::StartOnPath(*port, state, path, {kOpenPortLine, false, true, false});
}

int QEL_UART_CALL QelUart_OpenPortPathAt(CQel_Uart* port, const char* path,
                                          unsigned long baudRate, unsigned char byteSize,
                                          unsigned char parity, unsigned char stopBits,
                                          int options) {
    if (port == nullptr) return 0;
    QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (!MayStart(*port, state, path)) return 0;
    const bool dtrLow = (options & QEL_LINE_DTR_LOW) != 0;
    // Unlike OpenPort, nothing starts without the path's line, and a line
    // that refuses the settings is not kept: the host asked for these
    // settings, and a reader at others would misread the line.
    const QelStartPlan plan = {{baudRate, byteSize, parity, stopBits, kWakeTimeout, false, dtrLow},
                               false,
                               (options & QEL_LINE_NO_READER) == 0,
                               (options & QEL_LINE_DISCARD_INPUT) != 0};
    return QelUartCompanion::StartOnPath(*port, state, path, plan);
}

int QEL_UART_CALL QelUart_ReadLineBytes(CQel_Uart* port, unsigned char* buffer,
                                        unsigned long capacity) {
    if (port == nullptr) return -1;
    CPacketPool* pool = QelUartCompanion::Pool(*port);
    QelObjectState* state = QelStateOf(pool);
    const char* refused = buffer == nullptr ? "no buffer to read into" : nullptr;
    HANDLE line = QelUartCompanion::Line(*port);
    if (refused == nullptr && line == INVALID_HANDLE_VALUE) refused = "no line is open";
    if (refused == nullptr && state != nullptr && QelAtomicLoad(&state->receive.receiving)) {
        refused = "the reader takes the line's bytes";
    }
    if (refused != nullptr) {
        QelNoteOwnFailure(pool, FailureOf(state), refused);
        return -1;
    }
    // One read: the count stays within what an int reports.
    const DWORD asked = capacity > 0x10000ul ? 0x10000ul : static_cast<DWORD>(capacity);
    DWORD count = 0;
    if (!QelLineRead(line, buffer, asked, &count)) {
        QelNoteLineFailure(pool, FailureOf(state), kQelLineRead, QelUartCompanion::Name(*port));
        return -1;
    }
    return static_cast<int>(count);
}

int QEL_UART_CALL QelUart_LineHungUp(const CQel_Uart* port) {
    if (port == nullptr) return 0;
    // The reader of this start saw a read fail (and, reconnecting, has not
    // opened the line again yet: it holds no line meanwhile).
    const QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (state != nullptr && QelAtomicLoad(&state->receive.receiving) && QelAtomicLoad(&state->receive.hungUp)) {
        return 1;
    }
    HANDLE line = QelUartCompanion::Line(*port);
    if (line == INVALID_HANDLE_VALUE) return 0;
    // The probe takes nothing from the line: the reader thread may be
    // reading beside it.
    return QelLineAnswers(line) ? 0 : 1;
}

namespace {

// What a waiter for a frame sees, under the pool's lock: a frame, a stop, a
// hang-up, or nothing yet (QEL_WAIT_TIMEOUT). A reconnecting object tells
// each waiter of a hang-up that happens while it waits, once; a wait that
// begins while the device is away waits for the frames that come once it
// is back.
int WaitSees(const CPacketPool* pool, const QelObjectState& state, unsigned int hangUpsBefore) {
    if (pool->m_ReadyList.m_pHead != nullptr) return QEL_WAIT_FRAME;
    if (!QelAtomicLoad(&state.receive.receiving)) return QEL_WAIT_STOPPED;
    if (QelAtomicLoad(&state.receive.hungUp) &&
        (!QelAtomicLoad(&state.receive.reader.reconnect) || state.receive.counters.hangUps != hangUpsBefore)) {
        return QEL_WAIT_HUNG_UP;
    }
    return QEL_WAIT_TIMEOUT;
}

// A waiter that leaves with `result`, under the pool's lock: counted out,
// and whether it passes the wake-up on. A wake-up releases one waiter. It
// goes on to the next while there is more than one frame for them, and
// always after a stop or a hang-up, which the other waiters are to see too.
bool LeaveWait(const CPacketPool* pool, QelObjectState& state, int result) {
    const int others = QelAtomicLoad(&state.receive.frameWaiters) - 1;
    QelAtomicStore(&state.receive.frameWaiters, others);
    return result != QEL_WAIT_TIMEOUT && others > 0 &&
           (pool->m_ReadyList.m_nCount > 1 || result != QEL_WAIT_FRAME ||
            !QelAtomicLoad(&state.receive.receiving) || QelAtomicLoad(&state.receive.hungUp));
}

}  // namespace

int QEL_UART_CALL QelUart_WaitForFrame(CQel_Uart* port, unsigned long milliseconds) {
    if (port == nullptr) return QEL_WAIT_STOPPED;
    CPacketPool* pool = QelUartCompanion::Pool(*port);
    QelObjectState* state = QelStateOf(pool);
    // Without memory the pool never holds a frame.
    if (state == nullptr) return QEL_WAIT_STOPPED;
    HANDLE wake = QelFrameWake(state->receive);
    const DWORD limit = static_cast<DWORD>(milliseconds);
    const DWORD start = GetTickCount();
    // A frame, a stop and a hang-up are each recorded under the pool's lock
    // before the event is signalled (frame_wait.h). The waiter is counted in
    // under that lock before its first check, so that the signal of
    // anything that comes after the check is given and kept for it (the
    // event stays signalled until a waiter takes it).
    pool->Lock();
    const unsigned int hangUpsBefore = state->receive.counters.hangUps;
    QelAtomicStore(&state->receive.frameWaiters, QelAtomicLoad(&state->receive.frameWaiters) + 1);
    pool->Unlock();
    for (;;) {
        pool->Lock();
        const int result = WaitSees(pool, *state, hangUpsBefore);
        DWORD left = INFINITE;
        bool done = result != QEL_WAIT_TIMEOUT;
        if (!done && limit != INFINITE) {
            const DWORD waited = GetTickCount() - start;
            done = waited >= limit;
            left = done ? 0 : limit - waited;
        }
        const bool passOn = done && LeaveWait(pool, *state, result);
        pool->Unlock();
        if (done) {
            if (passOn && wake != nullptr) SetEvent(wake);
            return result;
        }
        if (wake != nullptr) {
            WaitForSingleObject(wake, left);
        } else {
            // No event could be made: the reader's pass is the finest step
            // at which a frame can come.
            Sleep(left < kPollPause ? left : kPollPause);
        }
    }
}

unsigned long QEL_UART_CALL QelUart_ReadFrames(CQel_Uart* port, unsigned char* buffer,
                                               unsigned long capacity, unsigned short* lengths,
                                               unsigned long maxFrames) {
    if (port == nullptr || buffer == nullptr || lengths == nullptr) return 0;
    CPacketPool* pool = QelUartCompanion::Pool(*port);
    QelObjectState* state = QelStateOf(pool);
    // Without memory the pool never holds a frame.
    if (state == nullptr) return 0;
    unsigned long dropped = 0;
    const unsigned long frames =
        QelPoolReadFrames(pool, buffer, capacity, lengths, maxFrames, &dropped);
    if (frames > 0) QelCount(&state->receive.counters.framesDelivered, static_cast<unsigned int>(frames));
    return frames;
}

unsigned short QEL_UART_CALL QelUart_HeadFrameLength(const CQel_Uart* port) {
    if (port == nullptr) return 0;
    return static_cast<unsigned short>(QelPoolHeadLength(QelUartCompanion::Pool(*port)));
}

int QEL_UART_CALL QelUart_SetWakeOnInput(CQel_Uart* port, int on) {
    if (port == nullptr) return 0;
    QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (state == nullptr) return 0;
    QelSetWakeOnInput(state->receive, on);
    return 1;
}

int QEL_UART_CALL QelUart_WakeOnInput(const CQel_Uart* port) {
    if (port == nullptr) return 0;
    const QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    return state != nullptr ? QelWakeOnInput(state->receive) : 0;
}

namespace {

// Zeroes the caller's record of `size` bytes and takes a snapshot of the
// object's counters into `now`; false (the record all zero) for no record,
// no object, or an object whose pool has no memory.
bool CountersOf(const CQel_Uart* port, void* record, size_t size, QelLineCounters* now) {
    if (record == nullptr) return false;
    QelFill(record, 0, size);
    if (port == nullptr) return false;
    const QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (state == nullptr) return false;
    *now = QelCountersOf(*state);
    return true;
}

}  // namespace

int QEL_UART_CALL QelUart_GetCounters(const CQel_Uart* port, QelCounters* counters) {
    QelLineCounters now;
    if (!CountersOf(port, counters, sizeof *counters, &now)) return 0;
    counters->dwFramesQueued = now.framesQueued;
    counters->dwFramesDelivered = now.framesDelivered;
    counters->dwFramesDisplaced = now.framesDisplaced;
    counters->dwBytesDropped = now.bytesDropped;
    counters->dwResendsAsked = now.resendsAsked;
    const QelSendState* send = QelSendStateOf(QelUartCompanion::Pool(*port));
    counters->dwResendsServed = __atomic_load_n(&send->resendsServed, __ATOMIC_RELAXED);
    return 1;
}

int QEL_UART_CALL QelUart_GetReaderCounters(const CQel_Uart* port, QelReaderCounters* counters) {
    QelLineCounters now;
    if (!CountersOf(port, counters, sizeof *counters, &now)) return 0;
    counters->dwFramesGivenUp = now.framesGivenUp;
    counters->dwStartsFound = now.startsFound;
    counters->dwFramesShownFalse = now.framesShownFalse;
    counters->dwHangUps = now.hangUps;
    counters->dwReconnects = now.reconnects;
    counters->dwFramesHeldThroughSilence = now.framesHeldThrough;
    counters->dwFramesFailingCheck = now.framesFailingCheck;
    return 1;
}

int QEL_UART_CALL QelUart_SetFrameCheck(CQel_Uart* port, int check) {
    if (port == nullptr) return 0;
    if (check < QEL_CHECK_NONE || check > QEL_CHECK_EITHER) return 0;
    QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (state == nullptr) return 0;
    QelAtomicStore(&state->receive.reader.frameCheck, check);
    return 1;
}

int QEL_UART_CALL QelUart_FrameCheck(const CQel_Uart* port) {
    if (port == nullptr) return QEL_CHECK_NONE;
    const QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    return state != nullptr ? QelAtomicLoad(&state->receive.reader.frameCheck) : QEL_CHECK_NONE;
}

int QEL_UART_CALL QelUart_SetReconnect(CQel_Uart* port, int on) {
    if (port == nullptr) return 0;
    QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    if (state == nullptr) return 0;
    QelAtomicStore(&state->receive.reader.reconnect, on ? 1 : 0);
    return 1;
}

int QEL_UART_CALL QelUart_Reconnects(const CQel_Uart* port) {
    if (port == nullptr) return 0;
    const QelObjectState* state = QelStateOf(QelUartCompanion::Pool(*port));
    return state != nullptr ? QelAtomicLoad(&state->receive.reader.reconnect) : 0;
}

int QEL_UART_CALL QelUart_LastError(const CQel_Uart* port, char* text, unsigned long size) {
    if (text != nullptr && size > 0) text[0] = '\0';
    if (port == nullptr) return QEL_OWN_FAILURE;
    CPacketPool* pool = QelUartCompanion::Pool(*port);
    const QelObjectState* state = QelStateOf(pool);
    if (state == nullptr) return QEL_NO_FAILURE;
    return QelCopyFailure(pool, state->send.failure, text, size);
}
