// Handles of the POSIX backend: every HANDLE is a reference-counted object
// kept in a registry, so that a closed, forged or doubly closed handle is
// refused instead of being used after it was freed, and an object stays alive
// while another thread is still inside a call on it.
#ifndef QEL_UART_POSIX_HANDLES_H
#define QEL_UART_POSIX_HANDLES_H

#include <atomic>

#include "platform/kernel.h"

namespace qel_posix {

enum class Kind { File, Event, Thread };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // Called once when CloseHandle removes the object from the registry,
    // while other threads may still hold references (wake them up here).
    virtual void OnClose() {}

    const Kind kind;
    std::atomic<int> refs{1};
};

// Registers a new object (its first reference belongs to the registry) and
// returns its handle.
HANDLE Register(Object* object);

// The object behind `handle` with one more reference, or null when the handle
// is not a live handle of that kind. Pair with Release.
Object* Acquire(HANDLE handle, Kind kind);
void Release(Object* object);

// Removes the handle from the registry and drops the registry's reference.
bool Unregister(HANDLE handle);

// Holds a reference for the length of a scope.
template <typename T>
class Ref {
public:
    Ref(HANDLE handle, Kind kind) : object_(static_cast<T*>(Acquire(handle, kind))) {}
    ~Ref() {
        if (object_ != nullptr) Release(object_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* operator->() const { return object_; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

// The cancel descriptor of the calling thread (threads.cpp): readable once
// CancelSynchronousIo was called on it, until TakeCancel. -1 for a thread
// that CreateThread did not start, which nothing can cancel.
int CurrentCancelFd();
// Consumes the cancels pending on `fd`; true when there was one.
bool TakeCancel(int fd);

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_HANDLES_H
