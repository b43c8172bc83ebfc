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
//   qel_bench_device --model ftdi|bytes|cdc|whole|fullpacket --baud B --seconds S
//                    [--max-frames N] [--latency-ms L] [--bits-per-char K]
//                    [--packet-bytes N] [--idle-flush-ms M] [--jitter-ms J]
//                    [--min-length A] [--max-length B] [--gap-ms G]
//                    [--cut-every K] [--pause-every K --pause-ms P [--pause-max-ms Q]]
//                    [--stray-percent P [--stray-min A] [--stray-max B]]
//                    [--start-byte-percent P] [--carry-every K]
//                    [--checksum none|vamo|lesk]
//                    [--flip-rate R] [--drop-rate R] [--insert-rate R]
//                    [--seed X] --log FILE
//
// A stream of tools/devkit/line_models.h (frames of A to B bytes, default
// 12 to 300, or 19 to 300 with Lesk checksums; every K-th cut short at a
// random point, the next following at once; every K-th stalled once inside
// for P ms, or P to Q ms; G ms of quiet between frames), about S seconds of
// it at B bit/s and K bits a character (default 11, 8N2), handed on as the
// model says: ftdi a USB adapter's 62-byte packets and latency tick (L ms,
// default 16), bytes each byte at its time, cdc up to 64 bytes each
// millisecond, whole each frame in one write, fullpacket an adapter that
// ships N bytes (default 32) only when they are there or after M ms
// (default 4) in which none came. --jitter-ms delays each write by a random
// 0 to J ms (fractions allowed), in order. The stream's options:
//   --stray-percent P   before P% of frames A to B random bytes (default 1),
//                       never 0x7E
//   --start-byte-percent P   P% of the body bytes from byte 10 on made 0x7E
//   --carry-every K     every K-th frame (26 bytes or more) carries a whole
//                       frame in its body, and stalls before it if it stalls
//   --checksum          a Vamo or Lesk checksum in every frame
//   --flip-rate, --drop-rate, --insert-rate R   noise: per byte of a frame,
//                       the chance of a flipped bit, of its loss, of a
//                       random byte added behind it
// The faults counted are the frames not sent whole (cut, or touched by the
// noise); the time logged is when the write that held the frame's last byte
// began.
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

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "line_frames.h"
#include "line_models.h"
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
    int64_t modelBytes = 0;  // a --model run: the bytes of its stream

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

// The stream of a --model run, as many frames as fill about `seconds` of
// the line.
struct ModelRun {
    devkit::LineModel line;
    devkit::StreamOptions stream;
};

bool ModelFromArgs(const std::map<std::string, std::string>& args, int64_t seconds, ModelRun& run) {
    const auto get = [&](const char* name, long long fallback) {
        const auto it = args.find(name);
        return it == args.end() ? fallback : atoll(it->second.c_str());
    };
    const auto real = [&](const char* name, double fallback) {
        const auto it = args.find(name);
        return it == args.end() ? fallback : atof(it->second.c_str());
    };
    const auto ms = [](double v) {
        return std::chrono::nanoseconds(static_cast<int64_t>(v * 1e6));
    };
    const std::string model = args.at("--model");
    const auto baud = static_cast<unsigned long>(get("--baud", 9600));
    if (model == "ftdi") {
        run.line = devkit::LineModel::Ftdi(baud, std::chrono::milliseconds(get("--latency-ms", 16)));
    } else if (model == "bytes") {
        run.line = devkit::LineModel::BytePaced(baud);
    } else if (model == "cdc") {
        run.line = devkit::LineModel::CdcAcm(baud);
    } else if (model == "whole") {
        run.line = devkit::LineModel::Whole(baud);
    } else if (model == "fullpacket") {
        run.line = devkit::LineModel::FullPacket(baud,
                                                 static_cast<size_t>(get("--packet-bytes", 32)),
                                                 ms(real("--idle-flush-ms", 4)));
    } else {
        return false;
    }
    run.line.bitsPerChar = static_cast<unsigned>(get("--bits-per-char", 11));
    devkit::StreamOptions& o = run.stream;
    o.seed = static_cast<uint32_t>(get("--seed", 1));
    run.line.jitter = ms(real("--jitter-ms", 0));
    run.line.jitterSeed = o.seed;
    const std::string check = args.count("--checksum") ? args.at("--checksum") : "none";
    if (check == "vamo") {
        o.checksum = devkit::FrameCheck::Vamo;
    } else if (check == "lesk") {
        o.checksum = devkit::FrameCheck::Lesk;
    } else if (check != "none") {
        fprintf(stderr, "device: --checksum is none, vamo or lesk\n");
        return false;
    }
    const size_t leastLength = o.checksum == devkit::FrameCheck::Lesk ? kLineLeskMin : 12;
    o.minLength = static_cast<size_t>(get("--min-length", static_cast<long long>(leastLength)));
    o.maxLength = static_cast<size_t>(get("--max-length", 300));
    o.gap = std::chrono::milliseconds(get("--gap-ms", 0));
    o.cutEvery = static_cast<size_t>(get("--cut-every", 0));
    o.pauseEvery = static_cast<size_t>(get("--pause-every", 0));
    o.pause = ms(real("--pause-ms", 0));
    o.pauseMax = ms(real("--pause-max-ms", 0));
    o.strayPercent = real("--stray-percent", 0);
    o.strayMin = static_cast<size_t>(get("--stray-min", 1));
    o.strayMax = static_cast<size_t>(get("--stray-max", static_cast<long long>(o.strayMin)));
    o.startBytePercent = real("--start-byte-percent", 0);
    o.carryEvery = static_cast<size_t>(get("--carry-every", 0));
    o.flipRate = real("--flip-rate", 0);
    o.dropRate = real("--drop-rate", 0);
    o.insertRate = real("--insert-rate", 0);
    // A frame's average time on the line, its share of the stalls and the
    // strays included.
    const double stall = static_cast<double>(std::max(o.pause, o.pauseMax).count() +
                                             o.pause.count()) / 2;
    const double strays = o.strayPercent / 100 * static_cast<double>(o.strayMin + o.strayMax) / 2;
    const double frameNs =
        (static_cast<double>(o.minLength + o.maxLength) / 2 + strays) *
            static_cast<double>(run.line.CharTime().count()) +
        static_cast<double>(o.gap.count()) +
        (o.pauseEvery ? stall / static_cast<double>(o.pauseEvery) : 0.0);
    const auto fit = static_cast<size_t>(static_cast<double>(seconds) * 1e9 / frameNs);
    o.frames = std::max<size_t>(1, std::min(fit, g_maxFrames));
    return true;
}

// Plays the run's schedule on the pty; the frames sent whole, stamped with
// the start of the write that held their last byte.
void PlayModel(int master, const ModelRun& run, Stream& record) {
    devkit::DeviceStream stream;
    try {
        stream = devkit::BuildStream(run.stream);
    } catch (const std::invalid_argument& error) {
        fprintf(stderr, "device: %s\n", error.what());
        exit(2);
    }
    const devkit::Schedule plan = devkit::ScheduleFor(run.line, stream);
    // A moment's lead, so that the first chunk is not late for the set-up.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    const devkit::PlayResult played = devkit::Play(master, plan, nullptr, start);
    g_fromHost += static_cast<long long>(played.hostBytes);
    for (const devkit::SentFrame& f : stream.frames) {
        if (!f.Whole()) {
            ++record.faults;
            continue;
        }
        const size_t chunk = devkit::ChunkHolding(plan, f.offset + f.length - 1);
        if (chunk >= played.writtenAt.size()) break;  // the line failed before it
        const int64_t lastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   played.writtenAt[chunk].time_since_epoch())
                                   .count();
        record.frames.push_back(Sent{f.seq, static_cast<uint32_t>(f.length),
                                     LineCrc32(stream.bytes.data() + f.offset, f.length),
                                     static_cast<int64_t>(f.offset + f.length), lastNs});
    }
    record.modelBytes = static_cast<int64_t>(stream.bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "paced";
    int64_t seconds = 10;
    int64_t faultEveryMs = 0;
    const char* log = nullptr;
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        args[arg] = argv[i + 1];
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
    if (args.count("--model")) {
        ModelRun run;
        if (!ModelFromArgs(args, seconds, run)) {
            fprintf(stderr, "device: unknown model %s\n", args["--model"].c_str());
            return 2;
        }
        PlayModel(master, run, stream);
        mode = "model";
    }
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
    printf("sent %zu %lld %d\n", stream.frames.size(),
           static_cast<long long>(mode == "model" ? stream.modelBytes : stream.Written()),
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
