// Threads, events, waits, sleeps and critical sections over pthreads.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <new>

#include "platform/posix/handles.h"
#include "platform/kernel.h"
#include "platform/reader_wait.h"

namespace qel_posix {
namespace {

// A mutex, a condition variable on the monotonic clock and a flag.
struct Signal {
    Signal() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
        pthread_mutex_init(&mutex, nullptr);
    }
    ~Signal() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }

    // Waits until the flag is set or `ms` have passed; `consume` clears the
    // flag it found set (auto-reset events).
    DWORD Wait(DWORD ms, bool consume) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_mutex_lock(&mutex);
        while (!set) {
            if (ms == 0) break;
            int rc = ms == INFINITE ? pthread_cond_wait(&cond, &mutex)
                                    : pthread_cond_timedwait(&cond, &mutex, &deadline);
            if (rc == ETIMEDOUT) break;
        }
        bool was = set;
        if (was && consume) set = false;
        pthread_mutex_unlock(&mutex);
        return was ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    // Sets or clears the flag. A set wakes every waiter, or with `one` a
    // single one (an auto-reset event releases one waiter: the others would
    // only wake to find the flag taken).
    void Set(bool value, bool one = false) {
        pthread_mutex_lock(&mutex);
        set = value;
        if (value && one) {
            pthread_cond_signal(&cond);
        } else if (value) {
            pthread_cond_broadcast(&cond);
        }
        pthread_mutex_unlock(&mutex);
    }

    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool set = false;
};

struct Event : Object {
    explicit Event(bool manual) : Object(Kind::Event), manualReset(manual) {}
    Signal signal;
    const bool manualReset;
};

struct Thread : Object {
    Thread() : Object(Kind::Thread) {}
    ~Thread() override {
        // The last reference goes either in the thread itself, which then
        // detaches, or elsewhere after the thread has dropped its own
        // reference at its very end, so the join returns at once.
        if (started) {
            if (pthread_equal(pthread_self(), thread)) {
                pthread_detach(thread);
            } else {
                pthread_join(thread, nullptr);
            }
        }
        if (cancel >= 0) close(cancel);
    }
    pthread_t thread{};
    // The kernel's id of the thread, known once it runs (0 before).
    std::atomic<DWORD> id{0};
    bool started = false;
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    Signal finished;
    // Readable while a CancelSynchronousIo on this thread is pending: the
    // waits of line reads and writes on this thread poll it beside the line.
    int cancel = -1;
};

// The cancel descriptor of the running thread, if CreateThread started it.
thread_local int t_cancel = -1;

void* ThreadMain(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    t_cancel = self->cancel;
    self->id.store(GetCurrentThreadId(), std::memory_order_release);
    self->start(self->parameter);
    self->finished.Set(true);
    Release(self);
    return nullptr;
}

}  // namespace

int CurrentCancelFd() { return t_cancel; }

bool TakeCancel(int fd) {
    uint64_t count = 0;
    return fd >= 0 && read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) &&
           count > 0;
}

}  // namespace qel_posix

using namespace qel_posix;

HANDLE QEL_WINAPI CreateThread(SECURITY_ATTRIBUTES*, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE startAddress, void* parameter, DWORD,
                               DWORD* threadId) {
    if (startAddress == nullptr) return nullptr;
    auto* thread = new (std::nothrow) Thread();
    if (thread == nullptr) return nullptr;
    thread->start = startAddress;
    thread->parameter = parameter;
    thread->cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->cancel < 0) {
        delete thread;
        return nullptr;
    }
    thread->refs.store(2);  // the registry's and the running thread's
    HANDLE handle = Register(thread);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
    thread->started = true;
    int rc = pthread_create(&thread->thread, &attr, ThreadMain, thread);
    if (rc != 0) thread->started = false;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        thread->refs.store(1);
        Unregister(handle);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = 0;
    return handle;
}

HANDLE QEL_WINAPI CreateEventA(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                               LPCSTR) {
    auto* event = new (std::nothrow) Event(manualReset != 0);
    if (event == nullptr) return nullptr;
    event->signal.set = initialState != 0;
    return Register(event);
}

BOOL QEL_WINAPI SetEvent(HANDLE handle) {
    Ref<Event> event(handle, Kind::Event);
    if (!event) return 0;
    event->signal.Set(true, !event->manualReset);
    return 1;
}

BOOL QEL_WINAPI ResetEvent(HANDLE handle) {
    Ref<Event> event(handle, Kind::Event);
    if (!event) return 0;
    event->signal.Set(false);
    return 1;
}

DWORD QEL_WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (Ref<Event> event(handle, Kind::Event); event) {
        return event->signal.Wait(milliseconds, !event->manualReset);
    }
    if (Ref<Thread> thread(handle, Kind::Thread); thread) {
        return thread->finished.Wait(milliseconds, false);
    }
    return WAIT_FAILED;
}

void QEL_WINAPI Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Ends the wait of the line read or write that the thread is in, which
// then fails. A cancel that finds the thread in no wait is kept, and ends its
// next wait at once: a stop that cancels just after the reader's last stop
// test, before its read has begun to wait, still ends that read. Returns 1
// once the cancel is delivered, 0 for a handle that is no thread.
BOOL QEL_WINAPI CancelSynchronousIo(HANDLE handle) {
    Ref<Thread> thread(handle, Kind::Thread);
    if (!thread || thread->cancel < 0) return 0;
    uint64_t one = 1;
    return write(thread->cancel, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 1 : 0;
}

// A read here may wait for input without bound: a stop always ends it at
// once (CancelSynchronousIo above), so the reader waits for input by default
// and wakes for nothing on an idle line.
int QelWakeOnInputByDefault() { return 1; }
DWORD QelLongestInputWait() { return MAXDWORD - 1; }
DWORD QelClockStep() { return 1; }

DWORD QEL_WINAPI GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD QEL_WINAPI GetThreadId(HANDLE handle) {
    Ref<Thread> thread(handle, Kind::Thread);
    return thread ? thread->id.load(std::memory_order_acquire) : 0;
}

DWORD QEL_WINAPI GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long seconds = static_cast<unsigned long long>(now.tv_sec);
    const unsigned long long nanoseconds = static_cast<unsigned long long>(now.tv_nsec);
    return static_cast<DWORD>(seconds * 1000u + nanoseconds / 1000000u);
}

