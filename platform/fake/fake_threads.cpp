// The fake's threads, events, waits, sleeps, cancels, clock and critical
// sections. Events, threads and critical sections are real, so the reader
// thread runs as it does on a line.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/fake/fake_state.h"
#include "platform/posix/section_mutex.h"
#include "platform/reader_wait.h"
#include "platform/win32/overlapped_line.h"

namespace qel_fake {

// Runs the program's threads, events and critical sections on real primitives, while failures,
// scripted waits and the clock are steered by shared state. A handle is looked up and its call
// recorded under the state's mutex. The blocking part then runs after that mutex is released, on a
// shared pointer copied from the object, so other calls can proceed meanwhile. Settings held in
// atomics are read and written without that mutex. Thread ends and cancels go through the separate
// hold mutex and its condition.
DWORD OwnThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// While held, a thread whose start routine has returned still counts as running, so a wait on its
// handle does not succeed until the release.
void Platform::HoldThreadEnds(bool hold) { SetHold(&S().holdThreadEnds, hold); }

void Platform::AdvanceClock(DWORD ms) { S().clockOffset += ms; }

void Platform::FreezeClock() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The count is stored before the flag is raised, so a reader that sees the clock frozen also
    // finds the count to use.
    S().frozenAt = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    S().clockFrozen = true;
}

void Platform::WakeOnInputByDefault(bool wake) { S().wakeOnInput = wake; }

void Platform::LongestInputWait(DWORD ms) { S().longestInputWait = ms; }

void Platform::DeliveryPeriod(DWORD ms) { S().deliveryPeriod = ms; }

void Platform::PacketBytes(DWORD bytes) { S().packetBytes = bytes; }

// Takes the mutex because this flag is a plain bool, unlike the atomic settings above.
void Platform::RealSleep(bool real) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().realSleep = real;
}

}  // namespace qel_fake

using namespace qel_fake;

HANDLE QEL_WINAPI CreateThread(SECURITY_ATTRIBUTES*, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE startAddress, void* parameter,
                               DWORD creationFlags, DWORD*) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateThread};
    call.stackSize = static_cast<DWORD>(stackSize);
    call.creationFlags = creationFlags;
    // A null start address fails before ShouldFail is asked, so it does not touch the failure
    // rule.
    call.ok = startAddress != nullptr && !ShouldFail(Op::CreateThread);
    HANDLE result = nullptr;
    if (call.ok) {
        Object object{Object::Thread};
        object.thread = std::make_shared<ThreadState>();
        std::shared_ptr<ThreadState> state = object.thread;
        result = NewHandle(std::move(object));
        // The lambda owns a share of the thread's state, so the state outlives the handle's object
        // if that goes first.
        S().threads.emplace_back([state, startAddress, parameter] {
            // The thread publishes its own id. Until it has run this far the id is 0, which
            // GetThreadId returns and CancelSynchronousIo refuses.
            state->id = OwnThreadId();
            startAddress(parameter);
            {
                // The inner scope releases the hold mutex before the thread's own mutex is taken,
                // so the two are not nested.
                std::unique_lock<std::mutex> hold(S().holdMutex);
                S().holdCond.wait(hold, [] { return !S().holdThreadEnds; });
            }
            std::lock_guard<std::mutex> threadLock(state->mutex);
            // Set under the mutex that waiters test it with; otherwise a waiter could check, miss
            // the notify and sleep on.
            state->finished = true;
            state->cond.notify_all();
        });
    }
    call.handle = result;
    Record(std::move(call));
    return result;
}

HANDLE QEL_WINAPI CreateEventA(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                               LPCSTR name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::CreateEventA};
    call.manualReset = static_cast<DWORD>(manualReset);
    call.initialState = static_cast<DWORD>(initialState);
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

// Locks the state's mutex, then the event's. WaitForSingleObject has let go of the first before it
// takes the second, so a blocked waiter does not keep a setter out.
BOOL SetEventState(Op op, HANDLE handle, bool set) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call = CallOn(op, handle);
    Object* object = Find(handle, Object::Event);
    call.ok = object != nullptr && !ShouldFail(op);
    if (call.ok) {
        std::lock_guard<std::mutex> eventLock(object->event->mutex);
        object->event->set = set;
        // Wakes every waiter; for an auto-reset event the first to test the flag clears it, and
        // the rest go back to waiting.
        if (set) object->event->cond.notify_all();
    }
    return Record(std::move(call));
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
        Call call = CallOn(Op::WaitForSingleObject, handle);
        call.milliseconds = milliseconds;
        auto it = S().objects.find(handle);
        if (it == S().objects.end() || it->second.kind == Object::Port ||
            ShouldFail(Op::WaitForSingleObject)) {
            call.ok = false;
            Record(std::move(call));
            return WAIT_FAILED;
        }
        // These copies keep the event or thread state alive during the wait, even if the handle's
        // object is erased meanwhile.
        event = it->second.event;
        thread = it->second.thread;
        // Recorded before the outcome is known, so the record does not tell a timeout from a
        // success.
        Record(std::move(call));
        // The event of an overlapped call under way follows the script.
        bool underWay = false;
        // WAIT_FAILED here is no failure: it means the script does not decide this wait, and the
        // code below goes on.
        const DWORD scripted = event ? WaitOnCallUnderWay(handle, milliseconds, &underWay) : WAIT_FAILED;
        if (scripted != WAIT_FAILED) return scripted;
        bool scriptDone = S().stopWhenReadsDone && S().AllReadsDone();
        // Returns as if signalled without looking at the event, and leaves an auto-reset event as
        // it was. Waits on threads are not cut short this way.
        if (event && scriptDone && !underWay) return WAIT_OBJECT_0;
    }
    auto wait = [milliseconds](std::mutex& mutex, std::condition_variable& cond, auto ready) {
        std::unique_lock<std::mutex> lock(mutex);
        // INFINITE needs its own branch: taken as a number it would be a timeout of about 49.7
        // days. A wait of 0 tests the condition once and returns.
        if (milliseconds == INFINITE) {
            cond.wait(lock, ready);
            return true;
        }
        return cond.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    };
    if (event) {
        // An auto-reset event is taken under its lock, as it is seen set, so
        // that of two waiters one wakes for one SetEvent.
        bool got = wait(event->mutex, event->cond, [&] {
            if (!event->set) return false;
            if (!event->manual) event->set = false;
            return true;
        });
        return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // Nothing here clears the finished flag, so later waits on an ended thread succeed at once.
    bool got = wait(thread->mutex, thread->cond, [&] { return thread->finished; });
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void QEL_WINAPI Sleep(DWORD milliseconds) {
    bool real;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        Call call{Op::Sleep};
        call.milliseconds = milliseconds;
        Record(std::move(call));
        // Copied under the lock so that the sleep itself runs without it and does not stall other
        // calls.
        real = S().realSleep;
    }
    if (real) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    } else {
        // Gives other threads a turn but leaves the clock alone: a caller that needs time to pass
        // must have it advanced.
        std::this_thread::yield();
    }
}

BOOL QEL_WINAPI CancelSynchronousIo(HANDLE handle) {
    std::shared_ptr<ThreadState> thread;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        Call call = CallOn(Op::CancelSynchronousIo, handle);
        Object* object = Find(handle, Object::Thread);
        if (object != nullptr) thread = object->thread;
        Record(std::move(call));
    }
    if (!thread) return 0;
    std::lock_guard<std::mutex> hold(S().holdMutex);
    const DWORD id = thread->id;
    // Succeeds only for a thread counted in a read or write hold at this moment; a cancel that
    // comes earlier is refused, not remembered.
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
    const long long ms = S().clockFrozen ? S().frozenAt.load()
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The cast keeps the low 32 bits, so the count wraps: 4294967290 advanced by 10 gives 4.
    return static_cast<DWORD>(ms + S().clockOffset.load());
}

void QEL_WINAPI InitializeCriticalSection(CRITICAL_SECTION* section) { QelSectionInit(section); }

void QEL_WINAPI EnterCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_lock(QelSectionMutex(section));
    // Counted once the mutex is obtained, so a thread still waiting to enter is not included. Both
    // counters span all sections together.
    ++S().heldLocks;
    ++S().locksTaken;
}

void QEL_WINAPI LeaveCriticalSection(CRITICAL_SECTION* section) {
    // Lowered before the unlock; the other way round, the next thread could enter first and one
    // section would briefly count as two.
    --S().heldLocks;
    pthread_mutex_unlock(QelSectionMutex(section));
}

void QEL_WINAPI DeleteCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_destroy(QelSectionMutex(section));
}

int QelWakeOnInputByDefault() { return S().wakeOnInput ? 1 : 0; }

DWORD QelLongestInputWait() { return S().longestInputWait; }

int QelOverlappedLinesAllowed() { return S().overlappedLines ? 1 : 0; }

// The handle is ignored: one setting answers for every line.
DWORD QelLineDeliveryPeriod(HANDLE) { return S().deliveryPeriod; }

DWORD QelLinePacketBytes(HANDLE) { return S().packetBytes; }

DWORD QelLineBytesLost(HANDLE) { return 0; }

DWORD QelClockStep() { return 1; }

int QelWaitForDevice(const char*, DWORD) { return kDeviceCannotWatch; }
