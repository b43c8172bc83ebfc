// Critical sections on POSIX, over the recursive mutex of section_mutex.h.
// The POSIX backend and the in-memory kernel of the micro benchmarks share
// them.
#include "platform/kernel.h"
#include "platform/posix/section_mutex.h"

void QEL_WINAPI InitializeCriticalSection(CRITICAL_SECTION* section) { QelSectionInit(section); }

void QEL_WINAPI EnterCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_lock(QelSectionMutex(section));
}

void QEL_WINAPI LeaveCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_unlock(QelSectionMutex(section));
}

void QEL_WINAPI DeleteCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_destroy(QelSectionMutex(section));
}
