// The scripted fake kernel: its shared state, the failure rules and the call
// records, and the control class that tests drive it with. The services are
// in fake_files.cpp (ports, reads and writes), fake_serial.cpp (the line's
// settings), fake_threads.cpp (threads, events, waits, the clock and locks)
// and fake_runtime.cpp (memory and debugger output).
#include "platform/fake/fake_platform.h"

#include <algorithm>

#include "platform/fake/fake_state.h"
#include "platform/line_failure.h"
#include "platform/win32/overlapped_line.h"

namespace qel_fake {

// Made on first use and never destroyed, so code that still runs while the program exits finds it
// intact.
State& S() {
    static State* state = new State();
    return *state;
}

// Lets `skip` calls pass, fails the next `count`, then lets the rest pass: skip 2 and count 1 fail
// the third call alone. A negative count is never used up. Asking changes the counters, so a
// service asks once per call, with the mutex held.
bool ShouldFail(Op op) {
    auto it = S().rules.find(op);
    if (it == S().rules.end()) return false;
    Rule& rule = it->second;
    if (rule.skip > 0) {
        --rule.skip;
        return false;
    }
    if (rule.count == 0) return false;
    if (rule.count > 0) --rule.count;
    return true;
}

// Handles are running numbers, not addresses. Reset does not turn the counter back, so a handle
// kept from before it does not match a newer object.
HANDLE NewHandle(Object object) {
    HANDLE handle = reinterpret_cast<HANDLE>(S().nextHandle);
    S().nextHandle += 0x10;
    S().objects.emplace(handle, std::move(object));
    return handle;
}

// A handle of another kind is treated like an unknown one. The pointer leads into the map, so it
// is good only until the object is erased; keep the mutex while using it.
Object* Find(HANDLE handle, Object::Kind kind) {
    auto it = S().objects.find(handle);
    if (it == S().objects.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

namespace {

// The reason of the calling thread's last failed line call, as the fake
// gives it: Win32's codes, a sentence for an open of a port that is not
// there or is open already, none for a forced failure (ERROR_GEN_FAILURE).
struct LineFailure {
    DWORD code = 0;
    std::string sentence;
};
// Kept apart from the last error: failures of other calls, such as CloseHandle, leave it alone,
// and a success does not clear it.
thread_local LineFailure t_lineFailure;

// The calling thread's last error (GetLastError): a failed call's own, or
// ERROR_GEN_FAILURE for one made to fail.
const DWORD kGenFailure = 31;
thread_local DWORD t_lastError = 0;

void NoteLineFailure(const Call& call) {
    const bool lineCall = call.op == Op::CreateFileA || call.op == Op::GetCommState ||
                          call.op == Op::SetCommState || call.op == Op::ReadFile ||
                          call.op == Op::WriteFile || call.op == Op::EscapeCommFunction ||
                          call.op == Op::SetRs485 || call.op == Op::SetLowLatency ||
                          call.op == Op::GetOverlappedResult;
    // A success leaves the last error as it was, while a pending call does set it.
    if (!call.ok) t_lastError = call.error != 0 ? call.error : kGenFailure;
    if (call.ok || !lineCall || call.pending) return;
    t_lineFailure = {call.error != 0 ? call.error : kGenFailure, ""};
    if (call.op != Op::CreateFileA) return;
    // The reason for a failed open is worked out from the state. It replaces the code set above,
    // even for a forced failure; a port that is declared and not open keeps that code.
    if (S().ports.count(call.text) == 0) {
        t_lineFailure = {2, "no such device: " + call.text};  // ERROR_FILE_NOT_FOUND
    } else if (S().portsOpen.count(call.text) != 0) {
        t_lineFailure = {5, "busy: another program holds " + call.text};  // ERROR_ACCESS_DENIED
    }
}

}  // namespace

// The last step of a service, run with the state's mutex held. The failure is noted first because
// the call is then moved into the list.
BOOL Record(Call call) {
    const BOOL ok = call.ok ? 1 : 0;
    NoteLineFailure(call);
    S().calls.push_back(std::move(call));
    return ok;
}

}  // namespace qel_fake

DWORD QEL_WINAPI GetLastError() { return qel_fake::t_lastError; }

void QEL_WINAPI SetLastError(DWORD code) { qel_fake::t_lastError = code; }

// Gives the thread's last line failure whichever call or port is asked about. The sentence is cut
// to `size` - 1 characters and terminated; a null `text` or a `size` of 0 gets the code alone.
DWORD QelLineFailure(QelLineCall, const char*, char* text, DWORD size) {
    const qel_fake::LineFailure& failure = qel_fake::t_lineFailure;
    if (text != nullptr && size > 0) {
        const size_t length = std::min<size_t>(failure.sentence.size(), size - 1);
        failure.sentence.copy(text, length);
        text[length] = '\0';
    }
    return failure.code;
}

namespace qel_fake {

// The flag changes under the mutex that WaitInHold checks it under, so a release cannot be missed.
// All waiters are woken because the holds share one condition; each then checks its own flag.
void SetHold(bool* hold, bool on) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    *hold = on;
    if (!on) S().holdCond.notify_all();
}

// Without a default label the compiler can warn of an Op that has no name here; a value outside
// the enumeration gives "?".
const char* OpName(Op op) {
    switch (op) {
        case Op::CreateFileA: return "CreateFileA";
        case Op::CloseHandle: return "CloseHandle";
        case Op::ReadFile: return "ReadFile";
        case Op::WriteFile: return "WriteFile";
        case Op::EscapeCommFunction: return "EscapeCommFunction";
        case Op::GetCommState: return "GetCommState";
        case Op::SetCommState: return "SetCommState";
        case Op::SetCommTimeouts: return "SetCommTimeouts";
        case Op::ClearCommError: return "ClearCommError";
        case Op::PurgeComm: return "PurgeComm";
        case Op::CreateThread: return "CreateThread";
        case Op::CreateEventA: return "CreateEventA";
        case Op::SetEvent: return "SetEvent";
        case Op::ResetEvent: return "ResetEvent";
        case Op::WaitForSingleObject: return "WaitForSingleObject";
        case Op::Sleep: return "Sleep";
        case Op::CancelSynchronousIo: return "CancelSynchronousIo";
        case Op::GetOverlappedResult: return "GetOverlappedResult";
        case Op::CancelIoEx: return "CancelIoEx";
        case Op::Alloc: return "Alloc";
        case Op::OutputDebugStringA: return "OutputDebugStringA";
        case Op::QueryDosDeviceA: return "QueryDosDeviceA";
        case Op::LoadLibraryA: return "LoadLibraryA";
        case Op::FreeLibrary: return "FreeLibrary";
        case Op::SetupDiGetClassDevsA: return "SetupDiGetClassDevsA";
        case Op::SetupDiEnumDeviceInfo: return "SetupDiEnumDeviceInfo";
        case Op::SetupDiGetDeviceRegistryPropertyA: return "SetupDiGetDeviceRegistryPropertyA";
        case Op::SetupDiOpenDevRegKey: return "SetupDiOpenDevRegKey";
        case Op::SetupDiEnumDeviceInterfaces: return "SetupDiEnumDeviceInterfaces";
        case Op::SetupDiGetDeviceInterfaceDetailA: return "SetupDiGetDeviceInterfaceDetailA";
        case Op::SetupDiDestroyDeviceInfoList: return "SetupDiDestroyDeviceInfoList";
        case Op::CM_Get_Parent: return "CM_Get_Parent";
        case Op::CM_Get_Device_IDA: return "CM_Get_Device_IDA";
        case Op::CM_Get_DevNode_PropertyW: return "CM_Get_DevNode_PropertyW";
        case Op::CM_Register_Notification: return "CM_Register_Notification";
        case Op::CM_Unregister_Notification: return "CM_Unregister_Notification";
        case Op::RegQueryValueExA: return "RegQueryValueExA";
        case Op::RegCloseKey: return "RegCloseKey";
        case Op::SetRs485: return "SetRs485";
        case Op::SetLowLatency: return "SetLowLatency";
    }
    return "?";
}

Platform& Platform::Get() {
    static Platform platform;
    return platform;
}

// The order matters: holds are released first so that blocked threads can go on, then the events
// are set and the scripts emptied so that threads can end, and the tables they use are cleared
// only after the joins.
void Platform::Reset() {
    HoldWrites(false);
    HoldReads(false);
    HoldThreadEnds(false);
    HoldsCancellable(true);
    S().clockOffset = 0;
    S().clockFrozen = false;
    S().wakeOnInput = false;
    S().longestInputWait = 10;
    S().deliveryPeriod = 16;
    S().packetBytes = 0;
    S().overlappedLines = false;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Swapped out so that the joins run without the mutex, which the ending threads need for
        // their own calls.
        threads.swap(S().threads);
        // Threads still running are told to stop through their events.
        for (auto& [handle, object] : S().objects) {
            if (object.kind == Object::Event) {
                std::lock_guard<std::mutex> eventLock(object.event->mutex);
                object.event->set = true;
                object.event->cond.notify_all();
            }
        }
        // With the scripts emptied below, a wait on a read under way now times out instead of
        // waiting for real, so its thread can move on.
        S().stopWhenReadsDone = true;
        S().reads.clear();
        S().readsByPath.clear();
    }
    for (auto& thread : threads) thread.join();
    // The lines' records name handles about to be forgotten.
    QelForgetOverlappedLines();
    std::lock_guard<std::mutex> lock(S().mutex);
    S().ports.clear();
    S().portsOpen.clear();
    S().underWay.clear();
    S().objects.clear();
    // Was set above just to end the threads; the next test starts without it.
    S().stopWhenReadsDone = false;
    S().rules.clear();
    // The largest DWORD, so WriteFile's limit cuts nothing.
    S().writeLimit = 0xFFFFFFFFu;
    S().realSleep = false;
    S().calls.clear();
    S().heldLocks = 0;
    S().locksTaken = 0;
    S().devices.clear();
    S().dosDevices.clear();
    S().dosNameListFails = false;
    S().setupMissing = false;
    S().notificationsMissing = false;
}

// Replaces an earlier rule for the same operation, along with whatever was left of its counts.
void Platform::Fail(Op op, int skip, int count) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rules[op] = Rule{skip, count};
}

// A copy made under the lock, so the caller can walk it while other threads go on recording.
std::vector<Call> Platform::Calls() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().calls;
}

std::vector<Call> Platform::Calls(Op op) const {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<Call> out;
    for (const Call& call : S().calls) {
        if (call.op == op) out.push_back(call);
    }
    return out;
}

// Failed calls count as well as successful ones.
int Platform::Count(Op op) const { return static_cast<int>(Calls(op).size()); }

// Failed writes and held overlapped ones are left out, since `ok` is false for both. A short write
// shows just the bytes that were taken.
std::vector<std::vector<unsigned char>> Platform::Writes() const {
    std::vector<std::vector<unsigned char>> out;
    for (const Call& call : Calls(Op::WriteFile)) {
        if (call.ok) out.push_back(call.bytes);
    }
    return out;
}

std::vector<std::string> Platform::DebugLines() const {
    std::vector<std::string> out;
    for (const Call& call : Calls(Op::OutputDebugStringA)) out.push_back(call.text);
    return out;
}

// Counts objects of all kinds together, events as well as ports.
int Platform::OpenHandles() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().objects.size());
}

int Platform::HeldLocks() const { return S().heldLocks.load(); }
int Platform::LocksTaken() const { return S().locksTaken.load(); }

// Reset leaves the blocks alone, so memory still held from before it goes on being counted.
int Platform::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().blocks.size());
}

}  // namespace qel_fake
