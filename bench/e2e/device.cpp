// The device of the end-to-end runs: makes a pseudo-terminal pair, prints its
// slave's path, and on "go" (any line but "quit") writes frames to the master
// side: lengths from 12 to 1024 mixed, random bodies with 0x7E as often as any
// other byte, numbered from 0 (line_frames.h).
//
//   qel_bench_device --mode paced|flat|reqresp|idle --seconds S [--max-frames N]
//                    [--fault-every MS] --log FILE
//
// paced:   back to back at the line rate of 115200 bit/s 8N2 (11 bits a byte,
//          10472 bytes/s). Every millisecond the bytes due by then are
//          written at once, as a UART with a small FIFO or a USB adapter
//          hands them on.
// flat:    back to back as fast as the pty takes them; a full pty holds the
//          device back.
// reqresp: one frame at the line rate, then 30 ms of silence, as a device
//          answering requests does.
// idle:    sends nothing.
// --fault-every MS (paced): every MS milliseconds a fault, in turn a frame
//          cut off after a random part of it and a burst of 16 to 64 random
//          bytes between two frames. A cut frame is not counted as sent.
//
// After S seconds (or N frames) the frame under way is finished, and the
// device prints "sent FRAMES BYTES FAULTS" and writes one line per frame sent
// whole to FILE: its number, length, CRC-32 and the CLOCK_MONOTONIC time in ns
// at which the write that held its last byte began. Then it reads and counts
// what the host writes, until "quit" or the end of its input.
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

#include "line_frames.h"
#include "pty_pair.h"

namespace {

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Sent {
    uint32_t seq;
    uint32_t length;
    uint32_t crc;
    int64_t end;     // offset of the byte behind the frame in the stream
    int64_t lastNs;  // when the write with its last byte began
};

// Random bytes for the faults, from their own sequence.
uint64_t g_faultRandom = 0x5EED;
uint32_t FaultRandom() { return static_cast<uint32_t>(LineMix(g_faultRandom++)); }

// The bytes to send, made a frame at a time; `written` counts what the pty
// has taken.
class Stream {
public:
    bool Empty() const { return start_ + static_cast<int64_t>(bytes_.size()) == written_; }
    const unsigned char* Next() const { return bytes_.data() + (written_ - start_); }
    size_t Left() const { return static_cast<size_t>(start_ + bytes_.size() - written_); }
    int64_t Written() const { return written_; }
    int64_t Made() const { return start_ + static_cast<int64_t>(bytes_.size()); }

    // Adds the next frame; a cut one only in part, and not counted as sent.
    void AddFrame(bool cut = false) {
        Compact();
        const uint32_t seq = nextSeq_++;
        const size_t length = LineFrameLength(seq);
        const size_t at = bytes_.size();
        bytes_.resize(at + length);
        PutLineFrame(bytes_.data() + at, length, seq, 0, length);
        if (cut) {
            bytes_.resize(at + 1 + FaultRandom() % (length - 1));
            return;
        }
        frames.push_back(Sent{seq, static_cast<uint32_t>(length),
                              LineCrc32(bytes_.data() + at, length), Made(), 0});
    }

    // Adds `n` random bytes between frames.
    void AddNoise(size_t n) {
        Compact();
        for (size_t i = 0; i < n; ++i) bytes_.push_back(static_cast<unsigned char>(FaultRandom()));
    }

    // The write that began at `whenNs` took `n` bytes.
    void Took(size_t n, int64_t whenNs) {
        written_ += static_cast<int64_t>(n);
        while (stamped_ < frames.size() && frames[stamped_].end <= written_) {
            frames[stamped_++].lastNs = whenNs;
        }
    }

    std::vector<Sent> frames;
    int faults = 0;

private:
    void Compact() {
        if (written_ > start_ && written_ - start_ > (1 << 20)) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + (written_ - start_));
            start_ = written_;
        }
    }

    uint32_t nextSeq_ = 0;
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

// 115200 bit/s, 11 bits a byte (start, 8 data, 2 stop).
const double kLineBytesPerNs = 115200.0 / 11 / 1e9;

void Paced(int master, Stream& stream, int64_t seconds, int64_t faultEveryMs) {
    const int64_t start = NowNs();
    const int64_t end = start + seconds * 1000000000LL;
    int64_t nextFault = faultEveryMs > 0 ? start + faultEveryMs * 1000000LL : INT64_MAX;
    for (int64_t tick = start;; tick += 1000000) {
        SleepUntil(tick);
        const int64_t now = NowNs();
        const auto due = static_cast<int64_t>(static_cast<double>(now - start) * kLineBytesPerNs);
        while (stream.Made() < due && now < end && stream.frames.size() < g_maxFrames) {
            if (now >= nextFault) {
                if (stream.faults++ % 2 == 0) {
                    stream.AddFrame(true);
                } else {
                    stream.AddNoise(16 + FaultRandom() % 49);
                }
                nextFault += faultEveryMs * 1000000LL;
            }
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

// Each frame at the line rate, then 30 ms in which the line is quiet.
void RequestResponse(int master, Stream& stream, int64_t seconds) {
    const int64_t end = NowNs() + seconds * 1000000000LL;
    while (NowNs() < end && stream.frames.size() < g_maxFrames) {
        stream.AddFrame();
        const int64_t frameStart = NowNs();
        const int64_t frameEnd = stream.Made();
        const int64_t before = stream.Written();
        for (int64_t tick = frameStart; stream.Written() < frameEnd; tick += 1000000) {
            SleepUntil(tick);
            const auto due = before + static_cast<int64_t>(
                                          static_cast<double>(NowNs() - frameStart) * kLineBytesPerNs);
            const int64_t limit = due < frameEnd ? due : frameEnd;
            if (limit > stream.Written() &&
                !WriteSome(master, stream, static_cast<size_t>(limit - stream.Written()))) {
                return;
            }
        }
        DrainHost(master);
        SleepUntil(NowNs() + 30000000LL);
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
    int64_t faultEveryMs = 0;
    const char* log = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--mode") mode = argv[i + 1];
        if (arg == "--seconds") seconds = atoll(argv[i + 1]);
        if (arg == "--log") log = argv[i + 1];
        if (arg == "--max-frames") g_maxFrames = static_cast<size_t>(atoll(argv[i + 1]));
        if (arg == "--fault-every") faultEveryMs = atoll(argv[i + 1]);
    }

    PtyPair pty;
    const int master = pty.MasterFd();
    const std::string slave = pty.SlavePath();
    printf("slave %s\n", slave.c_str());
    fflush(stdout);

    char line[64];
    if (!fgets(line, sizeof line, stdin) || strncmp(line, "quit", 4) == 0) return 0;

    Stream stream;
    if (mode == "paced") Paced(master, stream, seconds, faultEveryMs);
    if (mode == "reqresp") RequestResponse(master, stream, seconds);
    if (mode == "flat") Flat(master, stream, seconds);

    if (log != nullptr) {
        if (FILE* f = fopen(log, "w")) {
            for (const Sent& s : stream.frames) {
                fprintf(f, "%u %u %u %lld\n", s.seq, s.length, s.crc,
                        static_cast<long long>(s.lastNs));
            }
            fclose(f);
        }
    }
    printf("sent %zu %lld %d\n", stream.frames.size(), static_cast<long long>(stream.Written()),
           stream.faults);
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
    return 0;
}
