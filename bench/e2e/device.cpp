// The device of the end-to-end runs: makes a pseudo-terminal in raw mode,
// prints its slave's path, and on "go" (any line but "quit") writes the frames of bench_frames.h
// (lengths in turn from the mix, numbered from 0) to the master side.
//
//   qel_bench_device --mode paced|flat|idle --seconds S [--max-frames N] --log FILE
//
// paced: the line rate of 115200 bit/s at 10 bits a byte (11520 bytes/s).
//        Every millisecond the bytes due by then are written at once, as a
//        UART with a small FIFO or a USB adapter hands them on.
// flat:  as fast as the pty takes them; a full pty holds the device back.
// idle:  sends nothing.
//
// After S seconds (or N frames) the frame under way is finished, and the device prints
// "sent FRAMES BYTES" and writes one line per frame to FILE: its number,
// length, and the CLOCK_MONOTONIC time in ns at which the write that held
// its last byte began. Then it reads and counts what the host writes, until
// "quit" or the end of its input, and closes the master.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_frames.h"

using namespace qel_bench;

namespace {

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Sent {
    uint32_t seq;
    uint32_t length;
    int64_t end;     // offset of the byte behind the frame in the stream
    int64_t lastNs;  // when the write with its last byte began
};

// The bytes to send, made a frame at a time; `written` counts what the pty
// has taken.
class Stream {
public:
    bool Empty() const { return start_ + static_cast<int64_t>(bytes_.size()) == written_; }
    const unsigned char* Next() const { return bytes_.data() + (written_ - start_); }
    size_t Left() const { return static_cast<size_t>(start_ + bytes_.size() - written_); }
    int64_t Written() const { return written_; }
    int64_t Made() const { return start_ + static_cast<int64_t>(bytes_.size()); }

    void AddFrame() {
        if (written_ > start_ && written_ - start_ > (1 << 20)) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + (written_ - start_));
            start_ = written_;
        }
        const uint32_t seq = static_cast<uint32_t>(frames.size());
        const size_t length = MixLength(seq);
        const size_t at = bytes_.size();
        bytes_.resize(at + length);
        MakeFrame(bytes_.data() + at, seq, length);
        frames.push_back(Sent{seq, static_cast<uint32_t>(length), Made(), 0});
    }

    // The write that began at `whenNs` took `n` bytes.
    void Took(size_t n, int64_t whenNs) {
        written_ += static_cast<int64_t>(n);
        while (stamped_ < frames.size() && frames[stamped_].end <= written_) {
            frames[stamped_++].lastNs = whenNs;
        }
    }

    std::vector<Sent> frames;

private:
    std::vector<unsigned char> bytes_;
    int64_t start_ = 0;
    int64_t written_ = 0;
    size_t stamped_ = 0;
};

long long g_fromHost = 0;
size_t g_maxFrames = static_cast<size_t>(-1);

void DrainHost(int master) {
    unsigned char sink[4096];
    for (;;) {
        ssize_t got = read(master, sink, sizeof sink);
        if (got <= 0) return;
        g_fromHost += got;
    }
}

// Writes up to `n` bytes of the stream; returns false on a failed line.
bool WriteSome(int master, Stream& stream, size_t n) {
    const int64_t when = NowNs();
    ssize_t put = write(master, stream.Next(), n);
    if (put > 0) stream.Took(static_cast<size_t>(put), when);
    return put >= 0 || errno == EAGAIN || errno == EINTR;
}

void SleepUntil(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void Paced(int master, Stream& stream, int64_t seconds) {
    const double bytesPerNs = 11520.0 / 1e9;
    const int64_t start = NowNs();
    const int64_t end = start + seconds * 1000000000LL;
    for (int64_t tick = start;; tick += 1000000) {
        SleepUntil(tick);
        const int64_t now = NowNs();
        const auto due = static_cast<int64_t>(static_cast<double>(now - start) * bytesPerNs);
        while (stream.Made() < due && now < end && stream.frames.size() < g_maxFrames) {
            stream.AddFrame();
        }
        const int64_t limit = due < stream.Made() ? due : stream.Made();
        while (stream.Written() < limit) {
            if (!WriteSome(master, stream, static_cast<size_t>(limit - stream.Written()))) return;
            if (stream.Written() < limit) {
                pollfd p{master, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        DrainHost(master);
        if ((now >= end || stream.frames.size() >= g_maxFrames) && stream.Empty()) return;
    }
}

void Flat(int master, Stream& stream, int64_t seconds) {
    const int64_t end = NowNs() + seconds * 1000000000LL;
    for (;;) {
        const bool more = NowNs() < end && stream.frames.size() < g_maxFrames;
        while (more && stream.Left() < 65536 && stream.frames.size() < g_maxFrames) {
            stream.AddFrame();
        }
        if (stream.Empty()) return;
        const size_t n = stream.Left() < 65536 ? stream.Left() : 65536;
        if (!WriteSome(master, stream, n)) return;
        pollfd p{master, POLLOUT | POLLIN, 0};
        poll(&p, 1, 10);
        if (p.revents & POLLIN) DrainHost(master);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "paced";
    int64_t seconds = 10;
    const char* log = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--mode") mode = argv[i + 1];
        if (arg == "--seconds") seconds = atoll(argv[i + 1]);
        if (arg == "--log") log = argv[i + 1];
        if (arg == "--max-frames") g_maxFrames = static_cast<size_t>(atoll(argv[i + 1]));
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("pty");
        return 1;
    }
    const std::string slave = ptsname(master);
    // Raw before the host opens the slave: no echo, no translation.
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror("slave");
        return 1;
    }
    termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    close(fd);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    printf("slave %s\n", slave.c_str());
    fflush(stdout);

    char line[64];
    if (!fgets(line, sizeof line, stdin) || strncmp(line, "quit", 4) == 0) return 0;

    Stream stream;
    if (mode == "paced") Paced(master, stream, seconds);
    if (mode == "flat") Flat(master, stream, seconds);

    if (log != nullptr) {
        if (FILE* f = fopen(log, "w")) {
            for (const Sent& s : stream.frames) {
                fprintf(f, "%u %u %lld\n", s.seq, s.length, static_cast<long long>(s.lastNs));
            }
            fclose(f);
        }
    }
    printf("sent %zu %lld\n", stream.frames.size(), static_cast<long long>(stream.Written()));
    fflush(stdout);

    // Until told to quit, keep taking what the host writes.
    bool hostThere = true;
    for (;;) {
        // A master whose slave has been closed reports a hang-up at once on
        // every poll; it is left out then, so that the wait stays a wait.
        pollfd p[2] = {{0, POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(p, hostThere ? 2 : 1, 100) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) DrainHost(master);
        if (p[1].revents & (POLLHUP | POLLERR)) hostThere = false;
        if (p[0].revents & (POLLIN | POLLHUP)) {
            if (!fgets(line, sizeof line, stdin) || strncmp(line, "quit", 4) == 0) break;
        }
    }
    fprintf(stderr, "device: %lld bytes from the host\n", g_fromHost);
    close(master);
    return 0;
}
