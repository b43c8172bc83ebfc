// The companion API's line controls: RTS, a break, flow control, RS-485
// direction control, low latency, and what the line holds of its settings.
// Each goes through the line's own calls (platform/line.h) where every line
// has the control, else through platform/line_controls.h.
#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/line_controls.h"
#include "port/companion.h"
#include "port/object_state.h"
#include "receive/line_setup.h"
#include "receive/receive_state.h"
#include "transmit/line_failure.h"

namespace {

// The longest delay of RS-485 direction control that is taken, in ms.
const unsigned long kLongestRs485Delay = 1000;

// The object's line and where a control keeps its reason.
struct Held {
    CPacketPool* pool;
    QelObjectState* state;
    HANDLE line;
    const char* name;

    QelFailureRecord* Failure() const { return state != nullptr ? &state->send.failure : nullptr; }
    // Keeps a reason the object words itself; 0 for the caller to return.
    int Own(const char* text) const {
        QelNoteOwnFailure(pool, Failure(), text);
        return 0;
    }
    // Keeps the reason of the control the line has just refused.
    int Refused() const {
        QelNoteLineFailure(pool, Failure(), kQelLineControl, name);
        return 0;
    }
    // What the host asked of the line so far; all zero without state.
    QelAskedLine Asked() const {
        QelAskedLine asked;
        QelFill(&asked, 0, sizeof asked);
        return state != nullptr ? QelAskedLineOf(pool, state->receive) : asked;
    }
    // Records a control the line took, for a reconnect to give back.
    template <typename Change>
    void Remember(Change change) const {
        if (state == nullptr) return;
        QelAskedLine asked = QelAskedLineOf(pool, state->receive);
        change(asked);
        QelSetAskedLine(pool, state->receive, asked);
    }
};

// The object's open line; false, with the reason kept, without one.
bool LineOf(CQel_Uart* port, Held* held) {
    if (port == nullptr) return false;
    held->pool = QelUartCompanion::Pool(*port);
    held->state = QelStateOf(held->pool);
    held->line = QelUartCompanion::Line(*port);
    held->name = QelUartCompanion::Name(*port);
    if (held->line != INVALID_HANDLE_VALUE) return true;
    held->Own("no line is open");
    return false;
}

}  // namespace

int QEL_UART_CALL QelUart_GetLineState(const CQel_Uart* port, QelLineState* state) {
    if (state == nullptr) return 0;
    QelFill(state, 0, sizeof *state);
    if (port == nullptr) return 0;
    HANDLE line = QelUartCompanion::Line(*port);
    QelLineSettings held;
    if (line == INVALID_HANDLE_VALUE || !QelLineGetSettings(line, &held)) return 0;
    QelLineExtras extras;
    QelLineExtrasOf(line, &extras);
    state->dwBaudRate = held.rate;
    state->byteSize = held.dataBits;
    state->parity = held.parity;
    state->stopBits = held.stopBits;
    state->nDtr = extras.modemLines ? held.dtr : -1;
    state->nRts = extras.modemLines ? held.rts : -1;
    state->nFlow = held.flow;
    state->nRs485 = extras.rs485;
    state->dwRs485DelayBeforeMs = extras.rs485DelayBeforeMs;
    state->dwRs485DelayAfterMs = extras.rs485DelayAfterMs;
    state->nLowLatency = extras.lowLatency;
    state->dwLatencyTimerMs = extras.latencyTimerMs;
    return 1;
}

int QEL_UART_CALL QelUart_SetRts(CQel_Uart* port, int on) {
    Held held;
    if (!LineOf(port, &held)) return 0;
    if (held.Asked().flow == QEL_FLOW_RTS_CTS) {
        return held.Own("RTS follows the flow control (RTS/CTS) while that is on");
    }
    if (!QelLineSetModem(held.line, kQelRts, on)) return held.Refused();
    held.Remember([on](QelAskedLine& asked) { asked.rts = on ? 1 : 0; });
    return 1;
}

int QEL_UART_CALL QelUart_SendBreak(CQel_Uart* port, unsigned long milliseconds) {
    Held held;
    if (!LineOf(port, &held)) return 0;
    if (milliseconds < 1 || milliseconds > QEL_BREAK_LONGEST) {
        return held.Own("a break lasts 1 to 10000 ms");
    }
    if (!QelLineSetBreak(held.line, 1)) return held.Refused();
    // Held until the clock says the time is up: a sleep may end early.
    const DWORD length = static_cast<DWORD>(milliseconds);
    const DWORD start = GetTickCount();
    for (DWORD spent = 0; spent < length; spent = GetTickCount() - start) Sleep(length - spent);
    if (!QelLineSetBreak(held.line, 0)) return held.Refused();
    return 1;
}

int QEL_UART_CALL QelUart_SetFlowControl(CQel_Uart* port, int flow) {
    Held held;
    if (!LineOf(port, &held)) return 0;
    if (flow < QEL_FLOW_NONE || flow > QEL_FLOW_XON_XOFF) return held.Own("no such flow control");
    // The host's settings with the new flow control; a line set by Open
    // alone keeps what it holds.
    QelAskedLine asked = held.Asked();
    asked.flow = static_cast<unsigned char>(flow);
    if (!asked.asked) {
        QelLineSettings now;
        if (!QelLineGetSettings(held.line, &now)) return held.Refused();
        asked.baudRate = now.rate;
        asked.byteSize = now.dataBits;
        asked.parity = now.parity;
        asked.stopBits = now.stopBits;
        asked.dtr = now.dtr;
        asked.rts = 1;
    }
    const QelLineSettings settings = QelAskedSettings(asked);
    if (!QelLineConfigure(held.line, &settings)) return held.Refused();
    held.Remember([flow](QelAskedLine& now) { now.flow = static_cast<unsigned char>(flow); });
    return 1;
}

int QEL_UART_CALL QelUart_SetRs485(CQel_Uart* port, int on, unsigned long delayBeforeMs,
                                    unsigned long delayAfterMs) {
    Held held;
    if (!LineOf(port, &held)) return 0;
    if (delayBeforeMs > kLongestRs485Delay || delayAfterMs > kLongestRs485Delay) {
        return held.Own("the delays of RS-485 direction control are 0 to 1000 ms");
    }
    const QelRs485 asked = {on ? 1 : 0, static_cast<DWORD>(delayBeforeMs),
                            static_cast<DWORD>(delayAfterMs)};
    if (!QelLineSetRs485(held.line, &asked)) return held.Refused();
    held.Remember([&asked](QelAskedLine& now) {
        now.rs485 = static_cast<unsigned char>(asked.on);
        now.rs485DelayBeforeMs = asked.delayBeforeMs;
        now.rs485DelayAfterMs = asked.delayAfterMs;
    });
    return 1;
}

int QEL_UART_CALL QelUart_SetLowLatency(CQel_Uart* port, int on) {
    Held held;
    if (!LineOf(port, &held)) return 0;
    const int result = QelLineSetLowLatency(held.line, on ? 1 : 0);
    if (result == kLowLatencyRefused) return held.Refused();
    held.Remember([on](QelAskedLine& now) { now.lowLatency = on ? 1 : 0; });
    // The reader takes the line's pace afresh: the adapter's latency timer
    // is part of it.
    if (held.state != nullptr) {
        __atomic_fetch_add(&held.state->receive.reader.settings, 1u, __ATOMIC_RELEASE);
    }
    if (result == kLowLatencyTimerKept) {
        held.Refused();
        return 2;
    }
    return 1;
}

int QEL_UART_CALL QelUart_PortControls(const char* path, QelPortControls* controls) {
    return QelUart_PortControlsUnder(nullptr, path, controls);
}

int QEL_UART_CALL QelUart_PortControlsUnder(const char* root, const char* path,
                                            QelPortControls* controls) {
    if (controls == nullptr) return 0;
    controls->nLatencyTimerMs = -1;
    controls->dwFastestBaudRate = 0;
    if (path == nullptr) return 0;
    int timer = -1;
    DWORD clock = 0;
    const int told = QelPortControlsUnder(root, path, &timer, &clock);
    controls->nLatencyTimerMs = timer;
    // A UART samples each bit 16 times.
    controls->dwFastestBaudRate = clock / 16u;
    return told;
}
