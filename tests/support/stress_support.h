// Helpers of the stress and concurrency tests: run lengths that scale with
// QEL_STRESS_SCALE, and counts of the process's descriptors and threads. The
// frames they send come from line_frames.h.
#ifndef QEL_UART_TESTS_STRESS_SUPPORT_H
#define QEL_UART_TESTS_STRESS_SUPPORT_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "line_frames.h"

// `base` scaled by QEL_STRESS_SCALE (default 1), at least `floor`.
inline long Scaled(long base, long floor = 1) {
    double scale = 1.0;
    if (const char* text = getenv("QEL_STRESS_SCALE"); text != nullptr && *text != '\0') {
        scale = atof(text);
    }
    return std::max(floor, static_cast<long>(static_cast<double>(base) * scale));
}

// Entries of a /proc directory of this process (open descriptors, threads).
inline int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }

// The process's resident memory in bytes, or -1.
inline long long ResidentBytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    long long size = 0, resident = -1;
    if (fscanf(statm, "%lld %lld", &size, &resident) != 2) resident = -1;
    fclose(statm);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}
inline int LiveThreads() { return CountEntries("/proc/self/task"); }

#endif  // QEL_UART_TESTS_STRESS_SUPPORT_H
