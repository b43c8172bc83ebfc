// The fake's ports, reads and writes: the declared ports, the read scripts,
// short writes, the read and write holds, and the port list.
#include <stdlib.h>

#include <algorithm>

#include "platform/fake/fake_state.h"
#include "platform/core_primitives.h"
#include "platform/port_list.h"

namespace qel_fake {
namespace {

// Waits while `*hold` is set; returns false when CancelSynchronousIo ended
// the wait.
bool WaitInHold(bool* hold, int* held) {
    // A hold that is not set returns at once and leaves a cancel mark for this thread where it is.
    std::unique_lock<std::mutex> lock(S().holdMutex);
    if (!*hold) return true;
    const DWORD me = OwnThreadId();
    ++*held;
    S().heldThreads.insert(me);
    // The predicate tests both ways out, so a spurious wake goes back to waiting.
    S().holdCond.wait(lock, [&] { return !*hold || S().cancelled.count(me) != 0; });
    // Taking the mark out makes a cancel end one wait and not the next. If the release and the
    // cancel both came, the cancel wins and the call fails.
    const bool cancelled = S().cancelled.erase(me) != 0;
    S().heldThreads.erase(S().heldThreads.find(me));
    --*held;
    return !cancelled;
}

}  // namespace

void Platform::AddPort(const std::string& path) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().ports.insert(path);
}

// `afterMs` is fake time: serving the chunk moves the clock offset on instead of sleeping. An
// empty chunk scripts a silence on an overlapped line.
void Platform::QueueRead(std::vector<unsigned char> chunk, DWORD afterMs) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().reads.push_back({std::move(chunk), afterMs});
}

void Platform::QueueReadOn(const std::string& path, std::vector<unsigned char> chunk,
                           DWORD afterMs) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().readsByPath[path].push_back({std::move(chunk), afterMs});
}

// A chunk served in part still counts as one, because its rest goes back to the front of the
// script.
size_t Platform::PendingReads() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    size_t pending = S().reads.size();
    for (const auto& [path, script] : S().readsByPath) pending += script.size();
    return pending;
}

// A path with no script of its own gives 0, even though its port then reads from the shared
// script.
size_t Platform::PendingReadsOn(const std::string& path) const {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().readsByPath.find(path);
    return it != S().readsByPath.end() ? it->second.size() : 0;
}

// Takes no lock, so the caller must hold the state's mutex. A drained script keeps its map entry,
// which is why each one is asked.
bool State::AllReadsDone() const {
    if (!reads.empty()) return false;
    for (const auto& [path, script] : readsByPath) {
        if (!script.empty()) return false;
    }
    return true;
}

void Platform::StopWhenReadsDone(bool stop) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().stopWhenReadsDone = stop;
}

// Caps what one WriteFile takes: with a limit of 4, a write of 10 bytes reports and records 4 and
// still succeeds.
void Platform::LimitWrites(DWORD bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().writeLimit = bytes;
}

void Platform::HoldWrites(bool hold) { SetHold(&S().holdWrites, hold); }

void Platform::OverlappedLines(bool overlapped) { S().overlappedLines = overlapped; }

// Overlapped calls begun and not yet completed, on all ports. Threads blocked in a hold are
// counted by HeldReads and HeldWrites instead.
int Platform::CallsUnderWay() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().underWay.size());
}

// Read under the mutex that WaitInHold counts under, so a nonzero answer means that a thread has
// already entered the hold.
int Platform::HeldWrites() const {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    return S().heldWrites;
}

void Platform::HoldReads(bool hold) { SetHold(&S().holdReads, hold); }

int Platform::HeldReads() const {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    return S().heldReads;
}

void Platform::HoldsCancellable(bool cancellable) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    S().holdsCancellable = cancellable;
}

}  // namespace qel_fake

using namespace qel_fake;

HANDLE QEL_WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              SECURITY_ATTRIBUTES*, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateFileA};
    call.text = fileName != nullptr ? fileName : "";
    call.access = desiredAccess;
    call.shareMode = shareMode;
    call.attributes = flagsAndAttributes;
    (void)creationDisposition;
    HANDLE result = INVALID_HANDLE_VALUE;
    // ShouldFail is asked first, so the call counts against a failure rule even when the port
    // could not have been opened anyway.
    if (!ShouldFail(Op::CreateFileA) && S().ports.count(call.text) != 0 &&
        S().portsOpen.count(call.text) == 0) {
        Object object{Object::Port};
        object.path = call.text;
        // The mode is fixed by the open flag; ReadFile and WriteFile branch on it for as long as
        // the handle lives.
        object.overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
        S().portsOpen.insert(call.text);
        result = NewHandle(std::move(object));
    }
    call.handle = result;
    call.ok = result != INVALID_HANDLE_VALUE;
    Record(std::move(call));
    return result;
}

BOOL QEL_WINAPI CloseHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::CloseHandle, handle);
    auto it = S().objects.find(handle);
    // An unknown handle ends the test early and so does not use up a failure rule.
    call.ok = it != S().objects.end() && !ShouldFail(Op::CloseHandle);
    if (call.ok) {
        if (it->second.kind == Object::Port) S().portsOpen.erase(it->second.path);
        // Calls under way on a port end, cancelled, as it closes.
        std::vector<OVERLAPPED*> ended;
        // Complete erases from `underWay`, which would break this loop's iterator, so the records
        // are gathered first and completed afterwards.
        for (const auto& [record, underWay] : S().underWay) {
            if (underWay.port == handle) ended.push_back(record);
        }
        for (OVERLAPPED* record : ended) Complete(record, ERROR_OPERATION_ABORTED, 0);
        S().objects.erase(it);
    }
    return Record(std::move(call));
}

namespace qel_fake {

// A port with an entry of its own never falls back to the shared script, even once its own has run
// dry. The result refers into the state, so the caller keeps the mutex while using it.
State::Script& ScriptOf(const Object& port) {
    auto own = S().readsByPath.find(port.path);
    return own != S().readsByPath.end() ? own->second : S().reads;
}

// Serves from one chunk at most, never joining two, and moves the fake clock by that chunk's
// delay. An empty script serves 0 bytes and leaves `*served` untouched.
DWORD ServeChunk(State::Script& script, void* buffer, DWORD size,
                 std::vector<unsigned char>* served) {
    if (script.empty()) return 0;
    std::vector<unsigned char> chunk = std::move(script.front().bytes);
    S().clockOffset += script.front().afterMs;
    script.pop_front();
    // A chunk longer than the read asks for is served in pieces.
    if (chunk.size() > size) {
        // The rest has a delay of 0, as its time is already spent: 10 bytes due after 50 ms, read
        // with size 4, give 4 bytes and move the clock by 50, then leave 6 bytes ready at once.
        script.push_front({std::vector<unsigned char>(chunk.begin() + size, chunk.end()), 0, true});
        chunk.resize(size);
    }
    if (!chunk.empty()) QelCopy(buffer, chunk.data(), chunk.size());
    const DWORD count = static_cast<DWORD>(chunk.size());
    *served = std::move(chunk);
    return count;
}

// Ends an overlapped call with the state's mutex held; error 0 means success. It also serves calls
// that were never left under way, and then takes the event from the OVERLAPPED itself.
void Complete(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    auto it = S().underWay.find(overlapped);
    HANDLE event = it != S().underWay.end() ? it->second.event : overlapped->hEvent;
    if (it != S().underWay.end()) S().underWay.erase(it);
    // The count first: a thread that sees the call complete reads it next.
    overlapped->InternalHigh = bytes;
    // Release order makes the count visible to a thread that loads `Internal` with acquire order,
    // as GetOverlappedResult does.
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    if (Object* object = Find(event, Object::Event)) {
        // The flag changes under the event's own mutex, so a waiter that checks it under the same
        // mutex cannot miss the wake.
        std::lock_guard<std::mutex> eventLock(object->event->mutex);
        object->event->set = true;
        object->event->cond.notify_all();
    }
}

namespace {

// Unsets the event of an overlapped call as it begins, as the system does.
void BeginOverlapped(OVERLAPPED* overlapped) {
    // STATUS_PENDING, as the system keeps it while the call is under way.
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(0x103), __ATOMIC_RELEASE);
    // An event left set by an earlier call would let the next wait return before this call is
    // done.
    if (Object* object = Find(overlapped->hEvent, Object::Event)) {
        std::lock_guard<std::mutex> eventLock(object->event->mutex);
        object->event->set = false;
    }
}

// Leaves the call of `overlapped` under way.
void LeaveUnderWay(Call& call, OVERLAPPED* overlapped, bool read, void* buffer, DWORD size) {
    // The buffer and the OVERLAPPED are kept by address, so both must stay valid until Complete
    // takes the record out.
    S().underWay[overlapped] = {call.handle, read, buffer, size, overlapped->hEvent};
    call.ok = false;
    // Keeps NoteLineFailure from taking the false return for a failure of the line; the last error
    // still becomes ERROR_IO_PENDING.
    call.pending = true;
    call.error = ERROR_IO_PENDING;
}

// An overlapped read on `port`: served at once when the script's next chunk
// is there, else left under way.
void ReadOverlapped(Call& call, Object& port, void* buffer, DWORD size, OVERLAPPED* overlapped) {
    // Has to come before Complete, which sets the event and fills the fields that this call
    // resets.
    BeginOverlapped(overlapped);
    State::Script& script = ScriptOf(port);
    // A delayed or empty chunk is not ready: it takes a wait to play it out, so the read is left
    // to WaitOnCallUnderWay.
    const bool ready = !script.empty() && !script.front().bytes.empty() &&
                       script.front().afterMs == 0;
    bool held = false;
    {
        std::lock_guard<std::mutex> hold(S().holdMutex);
        held = S().holdReads;
    }
    // A read of 0 bytes completes at once, even under a hold, and takes nothing from the script.
    if (size == 0 || (ready && !held)) {
        const DWORD count = size == 0 ? 0 : ServeChunk(script, buffer, size, &call.bytes);
        Complete(overlapped, 0, count);
        return;
    }
    LeaveUnderWay(call, overlapped, true, buffer, size);
}

}  // namespace

// Answers a wait on an event from the script, without sleeping, while the caller holds the state's
// mutex. `*underWay` tells whether the event belongs to an overlapped call; if it does,
// WAIT_FAILED means that the script has no answer and the wait is left to the caller.
DWORD WaitOnCallUnderWay(HANDLE event, DWORD milliseconds, bool* underWay) {
    *underWay = false;
    auto it = std::find_if(S().underWay.begin(), S().underWay.end(),
                           [event](const auto& entry) { return entry.second.event == event; });
    if (it == S().underWay.end()) return WAIT_FAILED;
    *underWay = true;
    const State::UnderWay call = it->second;
    Object* port = Find(call.port, Object::Port);
    bool held = false;
    {
        std::lock_guard<std::mutex> hold(S().holdMutex);
        held = call.read ? S().holdReads : S().holdWrites;
    }
    // A write gets no script, so the hold and the bound alone decide how its wait ends.
    State::Script* script = port != nullptr && call.read ? &ScriptOf(*port) : nullptr;
    const bool scripted = script != nullptr && !script->empty() && !held;
    if (!scripted) {
        // A held write's bound runs out at once; a read with nothing to come
        // waits for real, unless the script is over and the reader is to end.
        if (!call.read && held && milliseconds != INFINITE) {
            S().clockOffset += milliseconds;
            return WAIT_TIMEOUT;
        }
        if (call.read && S().stopWhenReadsDone && S().AllReadsDone()) return WAIT_TIMEOUT;
        return WAIT_FAILED;
    }
    State::ScriptedRead& next = script->front();
    // A scripted silence uses up its own `afterMs`, not the bound of the wait, and ends as a
    // timeout with the read still under way.
    if (next.bytes.empty()) {
        S().clockOffset += next.afterMs;
        script->pop_front();
        return WAIT_TIMEOUT;
    }
    // With `afterMs` 120 and a bound of 50, two waits time out and leave 70, then 20; the third
    // serves the chunk and moves the clock by that 20, which makes 120 in all.
    if (milliseconds != INFINITE && next.afterMs > milliseconds) {
        S().clockOffset += milliseconds;
        next.afterMs -= milliseconds;
        return WAIT_TIMEOUT;
    }
    std::vector<unsigned char> served;
    const DWORD count = ServeChunk(*script, call.buffer, call.size, &served);
    // Read before Complete, which erases the entry that `it` points to.
    OVERLAPPED* overlapped = it->first;
    Complete(overlapped, 0, count);
    return WAIT_OBJECT_0;
}

}  // namespace qel_fake

BOOL QEL_WINAPI ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                         OVERLAPPED* overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    bool overlappedPort = false;
    {
        // The lock covers just this lookup. Sitting in the hold with it taken would block the
        // other calls that need it, CloseHandle and CancelIoEx among them.
        std::lock_guard<std::mutex> lock(S().mutex);
        const Object* port = Find(handle, Object::Port);
        overlappedPort = port != nullptr && port->overlapped;
    }
    // An overlapped port skips the blocking hold; its read is left under way by ReadOverlapped
    // instead.
    const bool served = overlappedPort || WaitInHold(&S().holdReads, &S().heldReads);
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::ReadFile, handle);
    call.bytesAsked = bytesToRead;
    call.overlapped = overlapped;
    // Looked up afresh, since the port may have been closed while this thread sat in the hold.
    Object* port = Find(handle, Object::Port);
    // After a cancelled hold `served` is false, and the read fails without using up a failure rule
    // or a chunk.
    call.ok = served && port != nullptr && !ShouldFail(Op::ReadFile);
    if (call.ok && port->overlapped && overlapped == nullptr) {
        call.ok = false;
        call.error = 87;  // ERROR_INVALID_PARAMETER
    } else if (call.ok && port->overlapped) {
        ReadOverlapped(call, *port, buffer, bytesToRead, overlapped);
    } else if (call.ok) {
        // With nothing scripted the read succeeds with 0 bytes, as a serial read does when it
        // times out.
        const DWORD count = ServeChunk(ScriptOf(*port), buffer, bytesToRead, &call.bytes);
        if (bytesRead != nullptr) *bytesRead = count;
    }
    return Record(std::move(call));
}

BOOL QEL_WINAPI WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite,
                          DWORD* bytesWritten, OVERLAPPED* overlapped) {
    bool overlappedPort = false;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        const Object* port = Find(handle, Object::Port);
        overlappedPort = port != nullptr && port->overlapped;
    }
    const bool served = overlappedPort || WaitInHold(&S().holdWrites, &S().heldWrites);
    std::lock_guard<std::mutex> lock(S().mutex);
    if (bytesWritten != nullptr) *bytesWritten = 0;
    Call call = CallOn(Op::WriteFile, handle);
    call.bytesAsked = bytesToWrite;
    call.overlapped = overlapped;
    call.ok = served && Find(handle, Object::Port) != nullptr && !ShouldFail(Op::WriteFile);
    bool held = false;
    if (overlappedPort) {
        std::lock_guard<std::mutex> hold(S().holdMutex);
        held = S().holdWrites;
    }
    if (call.ok && overlappedPort && overlapped == nullptr) {
        call.ok = false;
        call.error = 87;  // ERROR_INVALID_PARAMETER
    } else if (call.ok && overlappedPort && held) {
        BeginOverlapped(overlapped);
        // A held write records no bytes and does not keep the buffer; just the size asked for goes
        // into the record.
        LeaveUnderWay(call, overlapped, false, nullptr, bytesToWrite);
    } else if (call.ok) {
        // A short write still returns success, so the caller learns of it from the count alone.
        DWORD put = std::min(bytesToWrite, S().writeLimit);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        if (put > 0) call.bytes.assign(bytes, bytes + put);
        if (bytesWritten != nullptr) *bytesWritten = put;
        if (overlappedPort) {
            // The write is already over, but it passes through both steps so that the event and
            // the count stand as after any overlapped call.
            BeginOverlapped(overlapped);
            Complete(overlapped, 0, put);
        }
    }
    return Record(std::move(call));
}

// Never blocks, whatever the wait argument says: a call still under way gives ERROR_IO_INCOMPLETE.
// Otherwise the answer is what Complete stored, so a cancelled call fails with
// ERROR_OPERATION_ABORTED.
BOOL QEL_WINAPI GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred,
                                    BOOL) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::GetOverlappedResult, handle);
    call.overlapped = overlapped;
    *transferred = 0;
    call.ok = Find(handle, Object::Port) != nullptr && !ShouldFail(Op::GetOverlappedResult);
    if (call.ok && S().underWay.count(overlapped) != 0) {
        call.ok = false;
        call.error = ERROR_IO_INCOMPLETE;
    } else if (call.ok) {
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        call.error = static_cast<DWORD>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
        call.ok = call.error == 0;
    }
    return Record(std::move(call));
}

// A null `overlapped` ends all calls under way on the handle, otherwise just the one named. A
// forced failure leaves them under way.
BOOL QEL_WINAPI CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::CancelIoEx, handle);
    call.overlapped = overlapped;
    call.ok = !ShouldFail(Op::CancelIoEx);
    std::vector<OVERLAPPED*> ended;
    for (const auto& [record, underWay] : S().underWay) {
        if (underWay.port == handle && (overlapped == nullptr || record == overlapped)) {
            ended.push_back(record);
        }
    }
    if (call.ok && ended.empty()) {
        call.ok = false;
        call.error = ERROR_NOT_FOUND;
    }
    if (call.ok) {
        for (OVERLAPPED* record : ended) Complete(record, ERROR_OPERATION_ABORTED, 0);
    }
    return Record(std::move(call));
}

// The declared ports, ordered as the list orders them: by COM number for
// "\\.\COM<n>", then the other paths. A port open through the fake is busy.
int QelListPorts(const char*, QelPortInfo* ports, int capacity) {
    // Returns the number of ports found even when it exceeds `capacity`: with 3 ports and room for
    // 2 it fills 2 and returns 3.
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<QelPortInfo> found;
    for (const std::string& path : S().ports) {
        QelPortInfo info{};
        // The record starts zeroed and the copy stops one short of its end, so a long path is cut
        // but still terminated.
        path.copy(info.szPath, std::min(path.size(), sizeof info.szPath - 1));
        if (path.compare(0, sizeof kComDevicePrefix - 1, kComDevicePrefix) == 0) {
            info.nComNumber = atoi(path.c_str() + sizeof kComDevicePrefix - 1);
        }
        info.nBusy = S().portsOpen.count(path) != 0 ? 1 : 0;
        found.push_back(info);
    }
    // Paths without a COM number count as 1 << 30 and go behind the numbered ones, in their order
    // in `ports`. Comparing numbers puts COM3 before COM10, which text order would turn round.
    std::stable_sort(found.begin(), found.end(), [](const QelPortInfo& a, const QelPortInfo& b) {
        return (a.nComNumber > 0 ? a.nComNumber : 1 << 30) <
               (b.nComNumber > 0 ? b.nComNumber : 1 << 30);
    });
    for (int i = 0; i < capacity && i < static_cast<int>(found.size()); ++i) ports[i] = found[i];
    return static_cast<int>(found.size());
}
