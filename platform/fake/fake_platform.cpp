// The scripted fake kernel.
#include "fake_platform.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "memory.h"
#include "port_list.h"
#include "reader_wait.h"
#include "posix/section_mutex.h"

namespace qel_fake {
namespace {

struct Rule {
    int skip = 0;
    int count = 0;
};

struct EventState {
    std::mutex mutex;
    std::condition_variable cond;
    bool manual = true;
    bool set = false;
};

struct ThreadState {
    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
    std::atomic<DWORD> id{0};
};

DWORD OwnThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

struct Object {
    enum Kind { Port, Event, Thread };
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    std::string path;
    std::shared_ptr<EventState> event;
    std::shared_ptr<ThreadState> thread;
    DCB dcb{};
};

struct State {
    mutable std::mutex mutex;
    std::set<std::string> ports;
    std::set<std::string> portsOpen;
    std::map<HANDLE, Object> objects;
    unsigned long nextHandle = 0x1000;
    std::deque<std::vector<unsigned char>> reads;
    bool stopWhenReadsDone = false;
    std::map<Op, Rule> rules;
    DWORD writeLimit = 0xFFFFFFFFu;
    bool realSleep = false;
    std::vector<Call> calls;
    std::vector<std::thread> threads;
    std::set<void*> blocks;
    std::atomic<int> heldLocks{0};
    // Read, write and thread-end holds; apart from `mutex`, which a held
    // call does not keep.
    std::mutex holdMutex;
    std::condition_variable holdCond;
    bool holdWrites = false;
    int heldWrites = 0;
    bool holdReads = false;
    int heldReads = 0;
    bool holdsCancellable = true;
    bool holdThreadEnds = false;
    // Threads waiting in a read or write hold, and those of them cancelled.
    std::multiset<DWORD> heldThreads;
    std::set<DWORD> cancelled;
    std::atomic<long long> clockOffset{0};
    std::atomic<bool> wakeOnInput{false};
    std::atomic<DWORD> longestInputWait{10};
};

State& S() {
    static State* state = new State();
    return *state;
}

// Decides whether this call of `op` fails; the caller holds S().mutex.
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

HANDLE NewHandle(Object object) {
    HANDLE handle = reinterpret_cast<HANDLE>(S().nextHandle);
    S().nextHandle += 0x10;
    S().objects.emplace(handle, std::move(object));
    return handle;
}

Object* Find(HANDLE handle, Object::Kind kind) {
    auto it = S().objects.find(handle);
    if (it == S().objects.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

void Record(Call call) { S().calls.push_back(std::move(call)); }

// Waits while `*hold` is set; returns false when CancelSynchronousIo ended
// the wait.
bool WaitInHold(bool* hold, int* held) {
    std::unique_lock<std::mutex> lock(S().holdMutex);
    if (!*hold) return true;
    const DWORD me = OwnThreadId();
    ++*held;
    S().heldThreads.insert(me);
    S().holdCond.wait(lock, [&] { return !*hold || S().cancelled.count(me) != 0; });
    const bool cancelled = S().cancelled.erase(me) != 0;
    S().heldThreads.erase(S().heldThreads.find(me));
    --*held;
    return !cancelled;
}

}  // namespace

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
        case Op::TerminateThread: return "TerminateThread";
        case Op::CreateEventA: return "CreateEventA";
        case Op::SetEvent: return "SetEvent";
        case Op::ResetEvent: return "ResetEvent";
        case Op::WaitForSingleObject: return "WaitForSingleObject";
        case Op::Sleep: return "Sleep";
        case Op::CancelSynchronousIo: return "CancelSynchronousIo";
        case Op::Alloc: return "Alloc";
        case Op::OutputDebugStringA: return "OutputDebugStringA";
    }
    return "?";
}

Platform& Platform::Get() {
    static Platform platform;
    return platform;
}

void Platform::Reset() {
    HoldWrites(false);
    HoldReads(false);
    HoldThreadEnds(false);
    HoldsCancellable(true);
    S().clockOffset = 0;
    S().wakeOnInput = false;
    S().longestInputWait = 10;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        threads.swap(S().threads);
        // Threads still running are told to stop through their events.
        for (auto& [handle, object] : S().objects) {
            if (object.kind == Object::Event) {
                std::lock_guard<std::mutex> eventLock(object.event->mutex);
                object.event->set = true;
                object.event->cond.notify_all();
            }
        }
        S().stopWhenReadsDone = true;
        S().reads.clear();
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard<std::mutex> lock(S().mutex);
    S().ports.clear();
    S().portsOpen.clear();
    S().objects.clear();
    S().stopWhenReadsDone = false;
    S().rules.clear();
    S().writeLimit = 0xFFFFFFFFu;
    S().realSleep = false;
    S().calls.clear();
    S().heldLocks = 0;
}

void Platform::AddPort(const std::string& path) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().ports.insert(path);
}

void Platform::QueueRead(std::vector<unsigned char> chunk) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().reads.push_back(std::move(chunk));
}

size_t Platform::PendingReads() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().reads.size();
}

void Platform::StopWhenReadsDone(bool stop) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().stopWhenReadsDone = stop;
}

void Platform::Fail(Op op, int skip, int count) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rules[op] = Rule{skip, count};
}

void Platform::LimitWrites(DWORD bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().writeLimit = bytes;
}

void Platform::HoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    S().holdWrites = hold;
    if (!hold) S().holdCond.notify_all();
}

int Platform::HeldWrites() const {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    return S().heldWrites;
}

void Platform::HoldReads(bool hold) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    S().holdReads = hold;
    if (!hold) S().holdCond.notify_all();
}

int Platform::HeldReads() const {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    return S().heldReads;
}

void Platform::HoldsCancellable(bool cancellable) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    S().holdsCancellable = cancellable;
}

void Platform::HoldThreadEnds(bool hold) {
    std::lock_guard<std::mutex> lock(S().holdMutex);
    S().holdThreadEnds = hold;
    if (!hold) S().holdCond.notify_all();
}

void Platform::WakeOnInputByDefault(bool wake) { S().wakeOnInput = wake; }

void Platform::LongestInputWait(DWORD ms) { S().longestInputWait = ms; }

void Platform::AdvanceClock(DWORD ms) { S().clockOffset += ms; }

void Platform::RealSleep(bool real) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().realSleep = real;
}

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

int Platform::Count(Op op) const { return static_cast<int>(Calls(op).size()); }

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

int Platform::OpenHandles() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().objects.size());
}

int Platform::HeldLocks() const { return S().heldLocks.load(); }

int Platform::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().blocks.size());
}

}  // namespace qel_fake

using namespace qel_fake;

HANDLE QEL_WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              SECURITY_ATTRIBUTES*, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateFileA};
    call.text = fileName != nullptr ? fileName : "";
    call.value = desiredAccess;
    call.value2 = shareMode;
    call.value3 = flagsAndAttributes;
    (void)creationDisposition;
    HANDLE result = INVALID_HANDLE_VALUE;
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
    Call call{Op::CloseHandle};
    call.handle = handle;
    auto it = S().objects.find(handle);
    call.ok = it != S().objects.end() && !ShouldFail(Op::CloseHandle);
    if (call.ok) {
        if (it->second.kind == Object::Port) S().portsOpen.erase(it->second.path);
        S().objects.erase(it);
    }
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

BOOL QEL_WINAPI ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                         OVERLAPPED*) {
    if (bytesRead != nullptr) *bytesRead = 0;
    const bool served = WaitInHold(&S().holdReads, &S().heldReads);
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::ReadFile};
    call.handle = handle;
    call.value = bytesToRead;
    call.ok = served && Find(handle, Object::Port) != nullptr && !ShouldFail(Op::ReadFile);
    if (call.ok && !S().reads.empty()) {
        std::vector<unsigned char> chunk = std::move(S().reads.front());
        S().reads.pop_front();
        // A chunk longer than the read asks for is served in pieces.
        if (chunk.size() > bytesToRead) {
            S().reads.emplace_front(chunk.begin() + bytesToRead, chunk.end());
            chunk.resize(bytesToRead);
        }
        if (!chunk.empty()) QelCopy(buffer, chunk.data(), chunk.size());
        if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(chunk.size());
        call.bytes = std::move(chunk);
    }
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

BOOL QEL_WINAPI WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite,
                          DWORD* bytesWritten, OVERLAPPED*) {
    const bool served = WaitInHold(&S().holdWrites, &S().heldWrites);
    std::lock_guard<std::mutex> lock(S().mutex);
    if (bytesWritten != nullptr) *bytesWritten = 0;
    Call call{Op::WriteFile};
    call.handle = handle;
    call.value = bytesToWrite;
    call.ok = served && Find(handle, Object::Port) != nullptr && !ShouldFail(Op::WriteFile);
    if (call.ok) {
        DWORD put = std::min(bytesToWrite, S().writeLimit);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        if (put > 0) call.bytes.assign(bytes, bytes + put);
        if (bytesWritten != nullptr) *bytesWritten = put;
    }
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

namespace {

BOOL PortCall(Op op, HANDLE handle, DWORD value) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{op};
    call.handle = handle;
    call.value = value;
    call.ok = Find(handle, Object::Port) != nullptr && !ShouldFail(op);
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

}  // namespace

BOOL QEL_WINAPI EscapeCommFunction(HANDLE handle, DWORD function) {
    return PortCall(Op::EscapeCommFunction, handle, function);
}

BOOL QEL_WINAPI PurgeComm(HANDLE handle, DWORD flags) {
    return PortCall(Op::PurgeComm, handle, flags);
}

BOOL QEL_WINAPI ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat) {
    if (errors != nullptr) *errors = 0;
    if (stat != nullptr) *stat = COMSTAT{};
    return PortCall(Op::ClearCommError, handle, 0);
}

BOOL QEL_WINAPI GetCommState(HANDLE handle, DCB* dcb) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::GetCommState};
    call.handle = handle;
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && dcb != nullptr && !ShouldFail(Op::GetCommState);
    if (call.ok) *dcb = port->dcb;
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

BOOL QEL_WINAPI SetCommState(HANDLE handle, DCB* dcb) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::SetCommState};
    call.handle = handle;
    if (dcb != nullptr) call.dcb = *dcb;
    Object* port = Find(handle, Object::Port);
    call.ok = port != nullptr && dcb != nullptr && !ShouldFail(Op::SetCommState);
    if (call.ok) port->dcb = *dcb;
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

BOOL QEL_WINAPI SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::SetCommTimeouts};
    call.handle = handle;
    if (timeouts != nullptr) call.timeouts = *timeouts;
    call.ok = Find(handle, Object::Port) != nullptr && timeouts != nullptr &&
              !ShouldFail(Op::SetCommTimeouts);
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

HANDLE QEL_WINAPI CreateThread(SECURITY_ATTRIBUTES*, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE startAddress, void* parameter,
                               DWORD creationFlags, DWORD*) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateThread};
    call.value = static_cast<DWORD>(stackSize);
    call.value2 = creationFlags;
    call.ok = startAddress != nullptr && !ShouldFail(Op::CreateThread);
    HANDLE result = nullptr;
    if (call.ok) {
        Object object{Object::Thread};
        object.thread = std::make_shared<ThreadState>();
        std::shared_ptr<ThreadState> state = object.thread;
        result = NewHandle(std::move(object));
        S().threads.emplace_back([state, startAddress, parameter] {
            state->id = OwnThreadId();
            startAddress(parameter);
            {
                std::unique_lock<std::mutex> hold(S().holdMutex);
                S().holdCond.wait(hold, [] { return !S().holdThreadEnds; });
            }
            std::lock_guard<std::mutex> threadLock(state->mutex);
            state->finished = true;
            state->cond.notify_all();
        });
    }
    call.handle = result;
    Record(std::move(call));
    return result;
}

BOOL QEL_WINAPI TerminateThread(HANDLE handle, DWORD exitCode) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::TerminateThread};
    call.handle = handle;
    call.value = exitCode;
    call.ok = false;  // a thread cannot be ended from outside here either
    Record(std::move(call));
    return 0;
}

HANDLE QEL_WINAPI CreateEventA(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                               LPCSTR name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateEventA};
    call.value = static_cast<DWORD>(manualReset);
    call.value2 = static_cast<DWORD>(initialState);
    call.text = name != nullptr ? name : "";
    call.ok = !ShouldFail(Op::CreateEventA);
    HANDLE result = nullptr;
    if (call.ok) {
        Object object{Object::Event};
        object.event = std::make_shared<EventState>();
        object.event->manual = manualReset != 0;
        object.event->set = initialState != 0;
        result = NewHandle(std::move(object));
    }
    call.handle = result;
    Record(std::move(call));
    return result;
}

namespace {

BOOL SetEventState(Op op, HANDLE handle, bool set) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{op};
    call.handle = handle;
    Object* object = Find(handle, Object::Event);
    call.ok = object != nullptr && !ShouldFail(op);
    if (call.ok) {
        std::lock_guard<std::mutex> eventLock(object->event->mutex);
        object->event->set = set;
        if (set) object->event->cond.notify_all();
    }
    BOOL ok = call.ok ? 1 : 0;
    Record(std::move(call));
    return ok;
}

}  // namespace

BOOL QEL_WINAPI SetEvent(HANDLE handle) { return SetEventState(Op::SetEvent, handle, true); }

BOOL QEL_WINAPI ResetEvent(HANDLE handle) {
    return SetEventState(Op::ResetEvent, handle, false);
}

DWORD QEL_WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<EventState> event;
    std::shared_ptr<ThreadState> thread;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        Call call{Op::WaitForSingleObject};
        call.handle = handle;
        call.value = milliseconds;
        auto it = S().objects.find(handle);
        if (it == S().objects.end() || it->second.kind == Object::Port ||
            ShouldFail(Op::WaitForSingleObject)) {
            call.ok = false;
            Record(std::move(call));
            return WAIT_FAILED;
        }
        event = it->second.event;
        thread = it->second.thread;
        bool scriptDone = S().stopWhenReadsDone && S().reads.empty();
        Record(std::move(call));
        if (event && scriptDone) return WAIT_OBJECT_0;
    }
    auto wait = [milliseconds](std::mutex& mutex, std::condition_variable& cond, auto ready) {
        std::unique_lock<std::mutex> lock(mutex);
        if (milliseconds == INFINITE) {
            cond.wait(lock, ready);
            return true;
        }
        return cond.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    };
    if (event) {
        bool got = wait(event->mutex, event->cond, [&] { return event->set; });
        if (got && !event->manual) event->set = false;
        return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    bool got = wait(thread->mutex, thread->cond, [&] { return thread->finished; });
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void QEL_WINAPI Sleep(DWORD milliseconds) {
    bool real;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        Call call{Op::Sleep};
        call.value = milliseconds;
        Record(std::move(call));
        real = S().realSleep;
    }
    if (real) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    } else {
        std::this_thread::yield();
    }
}

BOOL QEL_WINAPI CancelSynchronousIo(HANDLE handle) {
    std::shared_ptr<ThreadState> thread;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        Call call{Op::CancelSynchronousIo};
        call.handle = handle;
        Object* object = Find(handle, Object::Thread);
        if (object != nullptr) thread = object->thread;
        Record(std::move(call));
    }
    if (!thread) return 0;
    std::lock_guard<std::mutex> hold(S().holdMutex);
    const DWORD id = thread->id;
    if (!S().holdsCancellable || id == 0 || S().heldThreads.count(id) == 0) return 0;
    S().cancelled.insert(id);
    S().holdCond.notify_all();
    return 1;
}

DWORD QEL_WINAPI GetCurrentThreadId() { return OwnThreadId(); }

DWORD QEL_WINAPI GetThreadId(HANDLE handle) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Object* object = Find(handle, Object::Thread);
    return object != nullptr ? object->thread->id.load() : 0;
}

// Real monotonic time, plus whatever the test has advanced the clock by.
DWORD QEL_WINAPI GetTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<DWORD>(ms + S().clockOffset.load());
}

void QEL_WINAPI InitializeCriticalSection(CRITICAL_SECTION* section) { QelSectionInit(section); }

void QEL_WINAPI EnterCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_lock(QelSectionMutex(section));
    ++S().heldLocks;
}

void QEL_WINAPI LeaveCriticalSection(CRITICAL_SECTION* section) {
    --S().heldLocks;
    pthread_mutex_unlock(QelSectionMutex(section));
}

void QEL_WINAPI DeleteCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_destroy(QelSectionMutex(section));
}

void QEL_WINAPI OutputDebugStringA(LPCSTR text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::OutputDebugStringA};
    call.text = text != nullptr ? text : "";
    Record(std::move(call));
}

int QelWakeOnInputByDefault() { return S().wakeOnInput ? 1 : 0; }

DWORD QelLongestInputWait() { return S().longestInputWait; }

void* QelAlloc(size_t bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::Alloc};
    call.value = static_cast<DWORD>(bytes);
    call.ok = !ShouldFail(Op::Alloc);
    void* block = call.ok ? malloc(bytes) : nullptr;
    call.ok = block != nullptr;
    if (block != nullptr) S().blocks.insert(block);
    Record(std::move(call));
    return block;
}

void QelFree(void* block) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().blocks.erase(block);
    }
    free(block);
}

// The declared ports, ordered as the list orders them: by COM number for
// "\\.\COM<n>", then the other paths. A port open through the fake is busy.
int QelListPorts(const char*, QelPortInfo* ports, int capacity) {
    std::lock_guard<std::mutex> lock(S().mutex);
    static const char kPrefix[] = "\\\\.\\COM";
    std::vector<QelPortInfo> found;
    for (const std::string& path : S().ports) {
        QelPortInfo info{};
        path.copy(info.szPath, std::min(path.size(), sizeof info.szPath - 1));
        if (path.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
            info.nComNumber = atoi(path.c_str() + sizeof kPrefix - 1);
        }
        info.nBusy = S().portsOpen.count(path) != 0 ? 1 : 0;
        found.push_back(info);
    }
    std::stable_sort(found.begin(), found.end(), [](const QelPortInfo& a, const QelPortInfo& b) {
        return (a.nComNumber > 0 ? a.nComNumber : 1 << 30) <
               (b.nComNumber > 0 ? b.nComNumber : 1 << 30);
    });
    for (int i = 0; i < capacity && i < static_cast<int>(found.size()); ++i) ports[i] = found[i];
    return static_cast<int>(found.size());
}
