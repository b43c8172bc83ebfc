// The registry of live handles.
#include "platform/posix/handles.h"

#include <pthread.h>

#include <unordered_set>

namespace qel_posix {
namespace {

// Keeps the addresses of live objects, which double as their handles, in a set under one lock. An
// address is dereferenced only once found there. Register enters an object, Acquire counts a user
// in, Unregister takes it out, and the last Release deletes it.
pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;

std::unordered_set<Object*>& Live() {
    // Never destroyed: a handle may still be closed while the process exits.
    static auto* live = new std::unordered_set<Object*>();
    return *live;
}

}  // namespace

HANDLE Register(Object* object) {
    pthread_mutex_lock(&g_registryLock);
    Live().insert(object);
    pthread_mutex_unlock(&g_registryLock);
    return object;
}

Object* Acquire(HANDLE handle, Kind kind) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    Object* found = nullptr;
    pthread_mutex_lock(&g_registryLock);
    auto it = Live().find(static_cast<Object*>(handle));
    if (it != Live().end() && (*it)->kind == kind) {
        found = *it;
        // Counted under the lock, or a concurrent Unregister could delete the object first.
        found->refs.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&g_registryLock);
    return found;
}

void Release(Object* object) {
    // fetch_sub returns the old count: 2 leaves one holder, 1 was the last.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

bool Unregister(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    Object* found = nullptr;
    pthread_mutex_lock(&g_registryLock);
    auto it = Live().find(static_cast<Object*>(handle));
    if (it != Live().end()) {
        found = *it;
        Live().erase(it);
    }
    pthread_mutex_unlock(&g_registryLock);
    if (found == nullptr) return false;
    // Comes before Release, which may delete the object; of two racing closes, just the one that
    // erased it gets here.
    found->OnClose();
    Release(found);
    return true;
}

}  // namespace qel_posix

BOOL QEL_WINAPI CloseHandle(HANDLE object) {
    return qel_posix::Unregister(object) ? 1 : 0;
}
