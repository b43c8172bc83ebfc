// What the end-to-end hosts share: the control protocol with bench/run.py,
// the CPU and wake-up counters, and the record of received frames.
//
// Protocol, one line each way: the host prints "ready" once its line is open
// and its reader runs; then it reads commands on standard input:
//   start   begin the measured window (CPU and context switches from here)
//   count   answer "count N", the frames received so far
//   stop    end the window, stop reading, close the line, answer one line
//           of JSON with the figures and write the frame record
// End of input counts as stop.
#ifndef QEL_UART_BENCH_HOST_COMMON_H
#define QEL_UART_BENCH_HOST_COMMON_H

#include <dirent.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qel_bench {

inline int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// CPU time (user and system) and context switches of a process or thread.
struct Usage {
    int64_t cpuNs = 0;
    int64_t voluntary = 0;    // the thread blocked: one wake-up each
    int64_t involuntary = 0;  // the thread was preempted
    int64_t wallNs = 0;

    Usage operator-(const Usage& o) const {
        return Usage{cpuNs - o.cpuNs, voluntary - o.voluntary, involuntary - o.involuntary,
                     wallNs - o.wallNs};
    }
};

// The whole process, all threads.
inline Usage ProcessUsage() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpuNs = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000LL +
              (static_cast<int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000LL;
    u.voluntary = ru.ru_nvcsw;
    u.involuntary = ru.ru_nivcsw;
    u.wallNs = NowNs();
    return u;
}

// One thread of this process, from /proc: its run time in nanoseconds
// (schedstat) and its context switches (status).
inline Usage ThreadUsage(long tid) {
    Usage u;
    u.wallNs = NowNs();
    if (tid <= 0) return u;
    std::string base = "/proc/self/task/" + std::to_string(tid) + "/";
    if (FILE* f = fopen((base + "schedstat").c_str(), "r")) {
        long long run = 0;
        if (fscanf(f, "%lld", &run) == 1) u.cpuNs = run;
        fclose(f);
    }
    if (FILE* f = fopen((base + "status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            long long v = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) u.voluntary = v;
            if (sscanf(line, "nonvoluntary_ctxt_switches: %lld", &v) == 1) u.involuntary = v;
        }
        fclose(f);
    }
    return u;
}

// The thread ids of this process.
inline std::vector<long> ThreadIds() {
    std::vector<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            long id = strtol(entry->d_name, nullptr, 10);
            if (id > 0) ids.push_back(id);
        }
        closedir(dir);
    }
    return ids;
}

// One received frame: its number, length and CRC-32 (line_frames.h), which
// bench/run.py compares with the device's record.
struct Received {
    uint32_t seq;
    uint16_t length;
    uint32_t crc;
    int64_t atNs;
};

inline void WriteRecord(const char* path, const std::vector<Received>& frames) {
    FILE* f = fopen(path, "w");
    if (f == nullptr) return;
    for (const Received& r : frames) {
        fprintf(f, "%u %u %u %lld\n", r.seq, r.length, r.crc, static_cast<long long>(r.atNs));
    }
    fclose(f);
}

// Commands from standard input, one a line.
class Commands {
public:
    // Waits up to `timeoutNs` (-1: without bound) for a command; returns it,
    // "stop" at end of input, or "" when none came in time.
    std::string Next(int64_t timeoutNs) {
        for (;;) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (eof_) return "stop";
            pollfd p{0, POLLIN, 0};
            timespec wait{static_cast<time_t>(timeoutNs / 1000000000LL),
                          static_cast<long>(timeoutNs % 1000000000LL)};
            int ready = ppoll(&p, 1, timeoutNs < 0 ? nullptr : &wait, nullptr);
            if (ready <= 0) return "";
            char chunk[256];
            ssize_t got = read(0, chunk, sizeof chunk);
            if (got <= 0) {
                eof_ = true;
            } else {
                pending_.append(chunk, static_cast<size_t>(got));
            }
        }
    }

private:
    std::string pending_;
    bool eof_ = false;
};

inline void Say(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

inline std::string UsageJson(const char* prefix, const Usage& u) {
    char text[256];
    snprintf(text, sizeof text,
             "\"%scpu_ns\": %lld, \"%svoluntary\": %lld, \"%sinvoluntary\": %lld, "
             "\"%swall_ns\": %lld",
             prefix, static_cast<long long>(u.cpuNs), prefix,
             static_cast<long long>(u.voluntary), prefix, static_cast<long long>(u.involuntary),
             prefix, static_cast<long long>(u.wallNs));
    return text;
}

}  // namespace qel_bench

#endif  // QEL_UART_BENCH_HOST_COMMON_H
