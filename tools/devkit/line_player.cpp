// Play of line_models.h: writes a schedule to a pty master on the steady
// clock. POSIX only.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "line_models.h"

namespace devkit {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the player waits before it looks at the stop flag again.
constexpr auto kStopLook = std::chrono::milliseconds(5);

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Reads and drops what the host has written, without waiting.
void DrainHost(int fd, PlayResult& result) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        unsigned char sink[4096];
        const ssize_t got = read(fd, sink, sizeof sink);
        if (got <= 0) return;
        result.hostBytes += static_cast<size_t>(got);
    }
}

// Writes all of `bytes`, waiting while the fd is full; false when the write
// fails or the stop flag is set meanwhile.
bool WriteAll(int fd, const Bytes& bytes, const std::atomic<bool>* stop, PlayResult& result) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) return false;
        if (Stopped(stop)) return false;
        DrainHost(fd, result);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(kStopLook.count()));
    }
    return true;
}

}  // namespace

PlayResult Play(int fd, const Schedule& schedule, const std::atomic<bool>* stop,
                Clock::time_point start) {
    PlayResult result;
    result.writtenAt.reserve(schedule.size());
    for (const Chunk& chunk : schedule) {
        const Clock::time_point due = start + chunk.at;
        for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
            if (Stopped(stop)) {
                result.stopped = true;
                return result;
            }
            DrainHost(fd, result);
            std::this_thread::sleep_until(std::min(due, now + kStopLook));
        }
        if (Stopped(stop)) {
            result.stopped = true;
            return result;
        }
        const Clock::time_point began = Clock::now();
        result.latest = std::max(result.latest,
                                 std::chrono::duration_cast<nanoseconds>(began - due));
        if (!WriteAll(fd, chunk.bytes, stop, result)) {
            result.stopped = true;
            return result;
        }
        result.writtenAt.push_back(began);
        ++result.chunksWritten;
    }
    DrainHost(fd, result);
    return result;
}

}  // namespace devkit
