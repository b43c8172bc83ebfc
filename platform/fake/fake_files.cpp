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
    // S().holdMutex guards the hold flags, held counts and thread sets apart from S().mutex.
    // ReadFile and WriteFile wait here before they take S().mutex, so a parked thread does not
    // block the other calls of the fake.
    std::unique_lock<std::mutex> lock(S().holdMutex);
    if (!*hold) return true;
    const DWORD me = OwnThreadId();
    ++*held;
    S().heldThreads.insert(me);
    // The predicate is tested under the lock, so a hold lifted or a cancel entered before the wait
    // begins is not missed.
    S().holdCond.wait(lock, [&] { return !*hold || S().cancelled.count(me) != 0; });
    // Erasing consumes the cancel, so it ends one wait and does not leak into this thread's next
    // one. A cancel wins even when the hold was lifted at the same moment.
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

// The delay is not slept: ReadFile adds afterMs to the fake clock when it begins to serve the
// chunk.
void Platform::QueueRead(std::vector<unsigned char> chunk, DWORD afterMs) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().reads.push_back({std::move(chunk), afterMs});
}

void Platform::QueueReadOn(const std::string& path, std::vector<unsigned char> chunk,
                           DWORD afterMs) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The first chunk queued here gives the path its own script, and from then on reads on that
    // path no longer take from the shared one.
    S().readsByPath[path].push_back({std::move(chunk), afterMs});
}

size_t Platform::PendingReads() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    size_t pending = S().reads.size();
    for (const auto& [path, script] : S().readsByPath) pending += script.size();
    return pending;
}

size_t Platform::PendingReadsOn(const std::string& path) const {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Looks up with find because operator[] would create an empty script, which would cut the path
    // off from the shared reads.
    auto it = S().readsByPath.find(path);
    return it != S().readsByPath.end() ? it->second.size() : 0;
}

// Takes no lock itself, so the caller must hold S().mutex. A path's entry stays in the map after
// its last chunk is served, hence the test of each script rather than of the map.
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

void Platform::LimitWrites(DWORD bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The limit applies to each WriteFile call separately, not to a running total.
    S().writeLimit = bytes;
}

void Platform::HoldWrites(bool hold) { SetHold(&S().holdWrites, hold); }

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
    // A port opens for one holder at a time: a second open of the same path fails until
    // CloseHandle removes it from portsOpen. Failed opens are recorded too, with
    // INVALID_HANDLE_VALUE.
    if (!ShouldFail(Op::CreateFileA) && S().ports.count(call.text) != 0 &&
        S().portsOpen.count(call.text) == 0) {
        Object object{Object::Port};
        object.path = call.text;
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
    call.ok = it != S().objects.end() && !ShouldFail(Op::CloseHandle);
    if (call.ok) {
        // The path must be released before the object is erased, since it is read from that
        // object.
        if (it->second.kind == Object::Port) S().portsOpen.erase(it->second.path);
        S().objects.erase(it);
    }
    return Record(std::move(call));
}

BOOL QEL_WINAPI ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                         OVERLAPPED*) {
    if (bytesRead != nullptr) *bytesRead = 0;
    const bool served = WaitInHold(&S().holdReads, &S().heldReads);
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(Op::ReadFile, handle);
    call.bytesAsked = bytesToRead;
    // The handle is looked up after the hold, so a port closed while its read was parked makes
    // that read fail.
    const Object* port = Find(handle, Object::Port);
    call.ok = served && port != nullptr && !ShouldFail(Op::ReadFile);
    // A path with its own script uses it even when it is drained. An empty script is no error: the
    // read succeeds with 0 bytes.
    State::Script* script = &S().reads;
    if (port != nullptr) {
        auto own = S().readsByPath.find(port->path);
        if (own != S().readsByPath.end()) script = &own->second;
    }
    if (call.ok && !script->empty()) {
        std::vector<unsigned char> chunk = std::move(script->front().bytes);
        S().clockOffset += script->front().afterMs;
        script->pop_front();
        // A chunk longer than the read asks for is served in pieces.
        if (chunk.size() > bytesToRead) {
            // For a chunk of 10 bytes and a read of 4, the last 6 go back to the front with a
            // delay of 0, so the next read continues there and the clock does not advance twice
            // for one chunk.
            script->push_front({std::vector<unsigned char>(chunk.begin() + bytesToRead, chunk.end()), 0});
            chunk.resize(bytesToRead);
        }
        if (!chunk.empty()) QelCopy(buffer, chunk.data(), chunk.size());
        if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(chunk.size());
        call.bytes = std::move(chunk);
    }
    return Record(std::move(call));
}

BOOL QEL_WINAPI WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite,
                          DWORD* bytesWritten, OVERLAPPED*) {
    const bool served = WaitInHold(&S().holdWrites, &S().heldWrites);
    std::lock_guard<std::mutex> lock(S().mutex);
    if (bytesWritten != nullptr) *bytesWritten = 0;
    Call call = CallOn(Op::WriteFile, handle);
    call.bytesAsked = bytesToWrite;
    call.ok = served && Find(handle, Object::Port) != nullptr && !ShouldFail(Op::WriteFile);
    if (call.ok) {
        // With a limit of 3, a write of 10 bytes succeeds, reports 3 written and records only
        // those 3, while bytesAsked keeps the 10.
        DWORD put = std::min(bytesToWrite, S().writeLimit);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        if (put > 0) call.bytes.assign(bytes, bytes + put);
        if (bytesWritten != nullptr) *bytesWritten = put;
    }
    return Record(std::move(call));
}

// The declared ports, ordered as the list orders them: by COM number for
// "\\.\COM<n>", then the other paths. A port open through the fake is busy.
int QelListPorts(const char*, QelPortInfo* ports, int capacity) {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<QelPortInfo> found;
    for (const std::string& path : S().ports) {
        QelPortInfo info{};
        // Copies at most 255 characters, and the zeroed record supplies the terminator.
        path.copy(info.szPath, std::min(path.size(), sizeof info.szPath - 1));
        if (path.compare(0, sizeof kComDevicePrefix - 1, kComDevicePrefix) == 0) {
            // The prefix array's size counts its terminator, so one less is its text length, and
            // atoi starts at the digits: "\\.\COM3" gives 3.
            info.nComNumber = atoi(path.c_str() + sizeof kComDevicePrefix - 1);
        }
        info.nBusy = S().portsOpen.count(path) != 0 ? 1 : 0;
        found.push_back(info);
    }
    // Ports without a number sort as 1 << 30, behind the numbered ones: 3, 0, 1 becomes 1, 3, 0.
    // The stable sort keeps equal keys in the order of S().ports.
    std::stable_sort(found.begin(), found.end(), [](const QelPortInfo& a, const QelPortInfo& b) {
        return (a.nComNumber > 0 ? a.nComNumber : 1 << 30) <
               (b.nComNumber > 0 ? b.nComNumber : 1 << 30);
    });
    // With 5 ports and a capacity of 2, two records are filled and 5 is returned, so a caller can
    // tell that its array was too small. A capacity of 0 never touches the array.
    for (int i = 0; i < capacity && i < static_cast<int>(found.size()); ++i) ports[i] = found[i];
    return static_cast<int>(found.size());
}
