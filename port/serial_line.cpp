// Opening, configuring, flushing, probing and closing the serial line.
#include "port/serial_line.h"

#include "qel_uart/qel_uart.h"
#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/reader_wait.h"
#include "port/companion.h"
#include "port/object_state.h"
#include "receive/line_setup.h"
#include "transmit/send_guard.h"

static_assert(sizeof kComDevicePrefix - 1 + 1 + 10 + 1 <= kComPathSize,
              "a COM device path holds the prefix, a sign, ten digits and the terminator");

void QelComDevicePath(int n, char (&path)[kComPathSize]) {
    int at = 0;
    for (; kComDevicePrefix[at] != '\0'; ++at) path[at] = kComDevicePrefix[at];
    // Work in unsigned so that the most negative int has a magnitude too.
    unsigned int magnitude = static_cast<unsigned int>(n);
    if (n < 0) {
        path[at++] = '-';
        magnitude = 0u - magnitude;
    }
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    while (count > 0) path[at++] = digits[--count];
    path[at] = '\0';
}

namespace {

// What SetState asks of the line: its settings, DTR and RTS raised, no
// flow control (its arguments name none), and the controls beyond them (RS-485,
// low latency) as the host left them.
QelAskedLine SetStateAsks(CPacketPool* pool, QelObjectState* state, DWORD baudRate,
                          unsigned char byteSize, unsigned char parity, unsigned char stopBits) {
    QelAskedLine asked = {baudRate, byteSize, parity, stopBits, 1, 1, 1, QEL_FLOW_NONE,
                          0,        0,        0,      0};
    if (state == nullptr) return asked;
    const QelAskedLine before = QelAskedLineOf(pool, state->receive);
    asked.lowLatency = before.lowLatency;
    asked.rs485 = before.rs485;
    asked.rs485DelayBeforeMs = before.rs485DelayBeforeMs;
    asked.rs485DelayAfterMs = before.rs485DelayAfterMs;
    return asked;
}

}  // namespace

int CQel_Uart::Open(char* const path) {
    QelObjectState* state = QelStateOf(m_pRxPool);
    QelFailureRecord* failure = state != nullptr ? &state->send.failure : nullptr;
    if (path == nullptr) {
        QelNoteOwnFailure(m_pRxPool, failure, "no path to open");
        return 0;
    }
    // m_szPortName holds 255 characters and its terminator: a longer path is
    // refused before anything is opened.
    int length = 0;
    while (path[length] != '\0') {
        if (++length >= static_cast<int>(sizeof m_szPortName)) {
            QelNoteOwnFailure(m_pRxPool, failure, "the path is longer than 255 characters");
            return 0;
        }
    }
    // A line is opened for the way the object's reader reads it now: a
    // backend may open a waiting reader's line otherwise (reader_wait.h).
    const int readerWaits = state != nullptr && QelWakeOnInput(state->receive) ? 1 : 0;
    HANDLE line = QelLineOpenForReader(path, readerWaits);
    if (line == INVALID_HANDLE_VALUE) QelNoteLineFailure(m_pRxPool, failure, kQelLineOpen, path);
    // Under the send guard, so that no send on another thread reads the
    // handle while it changes. Sends that hold the line past the bound make
    // the open fail rather than wait.
    if (!QelReplaceLine(m_pRxPool, QelSendStateOf(m_pRxPool), &m_hPort, line)) {
        if (line != INVALID_HANDLE_VALUE) QelLineClose(line);
        QelNoteOwnFailure(m_pRxPool, failure, "busy: a send on another thread holds the line");
        return 0;
    }
    if (line == INVALID_HANDLE_VALUE) return 0;
    QelCopy(m_szPortName, path, static_cast<size_t>(length) + 1);
    QelLineSetModem(m_hPort, kQelDtr, 1);
    return 1;
}

int CQel_Uart::Close() {
    if (m_hPort == INVALID_HANDLE_VALUE) return 1;
    // Under the send guard, so that no send on another thread uses the
    // handle while it is being closed; past the guard's bound the close is
    // left to the send ahead (send_guard.h).
    if (!QelCloseLine(m_pRxPool, QelSendStateOf(m_pRxPool), &m_hPort, false)) return 0;
    m_szPortName[0] = '\0';
    return 1;
}

int CQel_Uart::CleanUp() {
    QelLineClearErrors(m_hPort);
    QelLineDiscardInput(m_hPort);
    return 0;
}

int CQel_Uart::SetState(unsigned long baudRate, unsigned char byteSize, unsigned char parity,
                        unsigned char stopBits) {
    // What a reconnect gives the line: the settings the host asked last that
    // the line took, or that no line was there to take (none open, or its
    // device away until a reconnect brings it back). A setting the line
    // refused leaves it as it was, and a reconnect gives that back.
    QelObjectState* state = QelStateOf(m_pRxPool);
    const QelAskedLine asked =
        SetStateAsks(m_pRxPool, state, static_cast<DWORD>(baudRate), byteSize, parity, stopBits);
    QelLineSettings held;
    QelFailureRecord* failure = state != nullptr ? &state->send.failure : nullptr;
    // Only a communications device answers this; what it reports is unused.
    if (!QelLineGetSettings(m_hPort, &held)) {
        if (m_hPort == INVALID_HANDLE_VALUE) {
            QelNoteOwnFailure(m_pRxPool, failure, "no line is open");
        } else {
            QelNoteSettingsRefused(m_pRxPool, failure, m_szPortName, asked.baudRate, byteSize,
                                   parity, stopBits);
        }
        if (state != nullptr) QelSetAskedLine(m_pRxPool, state->receive, asked);
        return 0;
    }

    const QelLineSettings settings = QelAskedSettings(asked);
    const BOOL set = QelLineConfigure(m_hPort, &settings);
    if (!set) {
        QelNoteSettingsRefused(m_pRxPool, failure, m_szPortName, asked.baudRate, byteSize, parity,
                               stopBits);
    }
    if (set && state != nullptr) QelSetAskedLine(m_pRxPool, state->receive, asked);
    // The reader takes the line's pace afresh: the hold follows the rate.
    if (state != nullptr) __atomic_fetch_add(&state->receive.reader.settings, 1u, __ATOMIC_RELEASE);
    return set ? 1 : 0;
}

int CQel_Uart::SetTimeout(unsigned long value) {
    m_dwTimeout = static_cast<DWORD>(value);
    // Reads return at once with what has arrived (a polling reader), or wait
    // for input as a reader that waits for it has set them; writes end at
    // the line's write time-out. The value is recorded, not applied.
    const QelObjectState* state = QelStateOf(m_pRxPool);
    const DWORD readWait = state != nullptr ? __atomic_load_n(&state->receive.reader.readWait,
                                                              __ATOMIC_ACQUIRE)
                                            : 0;
    return QelSetLineTimeouts(m_hPort, readWait);
}

int QelUartCompanion::OpenLine(CQel_Uart& port, const char* path, const QelLineSetup& setup) {
    if (!port.Open(const_cast<char*>(path))) return 0;
    if (!port.SetState(setup.baudRate, setup.byteSize, setup.parity, setup.stopBits) &&
        !setup.keepRefusedSettings) {
        port.Close();
        return 0;
    }
    if (setup.dtrLow) {
        QelLineSetModem(port.m_hPort, kQelDtr, 0);
        if (QelObjectState* state = QelStateOf(port.m_pRxPool)) {
            QelAskedLine asked = QelAskedLineOf(port.m_pRxPool, state->receive);
            asked.dtr = 0;
            QelSetAskedLine(port.m_pRxPool, state->receive, asked);
        }
    }
    port.SetTimeout(static_cast<unsigned long>(setup.timeout));
    // The pause lets a device that wakes up when DTR rises get ready.
    if (!setup.dtrLow) Sleep(50);
    return 1;
}

int CQel_Uart::OpenKnownPort(int port, unsigned long baudRate, unsigned char byteSize,
                             unsigned char parity, unsigned char stopBits, int timeout) {
    char path[kComPathSize];
    QelComDevicePath(port, path);
    // A line that opened but refused its settings still counts as opened.
    const QelLineSetup setup = {baudRate, byteSize, parity, stopBits, timeout, true, false};
    return QelUartCompanion::OpenLine(*this, path, setup) ? port : 0;
}

int CQel_Uart::OpenCommPort(unsigned long baudRate, unsigned char byteSize,
                            unsigned char parity, unsigned char stopBits, int) {
    int port = m_nPortNumber;
    if (OpenKnownPort(port, baudRate, byteSize, parity, stopBits, kWakeTimeout) <= 0) return 0;
    SetTimeout(kOpenedTimeout);
    return port;
}

unsigned short CQel_Uart::GetPortCount(unsigned char* ports) {
    if (ports == nullptr) return 0;
    unsigned short count = 0;
    for (int n = 1; n <= 16; ++n) {
        char path[kComPathSize];
        QelComDevicePath(n, path);
        HANDLE probe = QelLineOpen(path);
        if (probe == INVALID_HANDLE_VALUE) continue;
        ports[count++] = static_cast<unsigned char>(n);
        QelLineClose(probe);
    }
    return count;
}
