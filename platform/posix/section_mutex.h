// A Win32 critical section on POSIX: a recursive pthread mutex (a critical
// section may be entered again by the thread that holds it) kept in the
// record's own storage. Shared by the POSIX backend and the test backends.
#ifndef QEL_UART_POSIX_SECTION_MUTEX_H
#define QEL_UART_POSIX_SECTION_MUTEX_H

#include <pthread.h>

#include <new>

#include "platform/kernel.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION),
              "CRITICAL_SECTION must hold a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION must be aligned for a pthread mutex");

inline pthread_mutex_t* QelSectionMutex(CRITICAL_SECTION* section) {
    return reinterpret_cast<pthread_mutex_t*>(section->Opaque);
}

inline void QelSectionInit(CRITICAL_SECTION* section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (section->Opaque) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

#endif  // QEL_UART_POSIX_SECTION_MUTEX_H
