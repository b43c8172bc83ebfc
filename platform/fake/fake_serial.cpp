// The fake's serial line calls: the line's settings and time-outs, its
// modem lines, purges and errors. Each port keeps the DCB last set on it.
#include "platform/fake/fake_state.h"

using namespace qel_fake;

namespace {

// A call on a port that only records its argument: it succeeds on an open
// port unless it is to fail.
BOOL PortCall(Call call) {
    std::lock_guard<std::mutex> lock(S().mutex);
    call.ok = Find(call.handle, Object::Port) != nullptr && !ShouldFail(call.op);
    return Record(std::move(call));
}

}  // namespace

BOOL QEL_WINAPI EscapeCommFunction(HANDLE handle, DWORD function) {
    Call call = CallOn(Op::EscapeCommFunction, handle);
    call.function = function;
    return PortCall(std::move(call));
}

BOOL QEL_WINAPI PurgeComm(HANDLE handle, DWORD flags) {
    Call call = CallOn(Op::PurgeComm, handle);
    call.flags = flags;
    return PortCall(std::move(call));
}

BOOL QEL_WINAPI ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat) {
    if (errors != nullptr) *errors = 0;
    if (stat != nullptr) *stat = COMSTAT{};
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::ClearCommError, handle);
    const Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && !ShouldFail(Op::ClearCommError);
    // The bytes waiting are the rest of a chunk that a read has begun.
    if (call.ok && stat != nullptr) {
        const State::Script& script = ScriptOf(*port);
        if (!script.empty() && script.front().begun) {
            stat->cbInQue = static_cast<DWORD>(script.front().bytes.size());
        }
    }
    return Record(std::move(call));
}

BOOL QEL_WINAPI GetCommState(HANDLE handle, DCB* dcb) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::GetCommState, handle);
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && dcb != nullptr && !ShouldFail(Op::GetCommState);
    if (call.ok) *dcb = port->dcb;
    return Record(std::move(call));
}

BOOL QEL_WINAPI SetCommState(HANDLE handle, DCB* dcb) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::SetCommState, handle);
    if (dcb != nullptr) call.dcb = *dcb;
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && dcb != nullptr && !ShouldFail(Op::SetCommState);
    if (call.ok) port->dcb = *dcb;
    return Record(std::move(call));
}

BOOL QEL_WINAPI SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::SetCommTimeouts, handle);
    if (timeouts != nullptr) call.timeouts = *timeouts;
    call.ok = Find(handle, Object::Port) != nullptr && timeouts != nullptr &&
              !ShouldFail(Op::SetCommTimeouts);
    return Record(std::move(call));
}


BOOL QelLineSetRs485(HANDLE handle, const QelRs485* asked) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::SetRs485, handle);
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && asked != nullptr && !ShouldFail(Op::SetRs485);
    if (asked != nullptr) {
        call.rs485[0] = static_cast<DWORD>(asked->on);
        call.rs485[1] = asked->delayBeforeMs;
        call.rs485[2] = asked->delayAfterMs;
    }
    if (call.ok) {
        port->extras.rs485 = asked->on;
        port->extras.rs485DelayBeforeMs = asked->delayBeforeMs;
        port->extras.rs485DelayAfterMs = asked->delayAfterMs;
    }
    return Record(std::move(call));
}

int QelLineSetLowLatency(HANDLE handle, int on) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::SetLowLatency, handle);
    call.flags = static_cast<DWORD>(on);
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && !ShouldFail(Op::SetLowLatency);
    if (call.ok) {
        port->extras.lowLatency = on;
        port->extras.latencyTimerMs = on ? 1 : 16;
    }
    return Record(std::move(call)) ? kLowLatencySet : kLowLatencyRefused;
}

void QelLineExtrasOf(HANDLE handle, QelLineExtras* held) {
    std::lock_guard<std::mutex> lock(S().mutex);
    const Object* port = Find(handle, Object::Port);
    *held = port != nullptr ? port->extras : QelLineExtras{0, -1, 0, 0, -1, 0};
}

// The fake's ports have no system to show anything.
int QelPortControlsUnder(const char*, const char*, int* latencyTimerMs, DWORD* uartClock) {
    *latencyTimerMs = -1;
    *uartClock = 0;
    return 0;
}
