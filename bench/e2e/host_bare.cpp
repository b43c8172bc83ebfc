// The bare host: no serial library at all, the least a program can do to
// take frames off the line. The line opened raw at 115200 bit/s 8N2, one
// thread in a plain blocking read of up to 64 KiB, and a framer that cuts
// the frames out of the read buffer in place by the line's rule (0x7E, the
// total length in bytes 8 and 9, high byte first, 12 to 1024 bytes); only
// the part of a frame left at the end of a read is moved to the front. Its
// flat-out figures are the line's own limit on this machine, the mark for
// every host that does more.
//
//   qel_bench_bare --port PATH --out FILE
// Protocol with bench/run.py: host_common.h. The stop interrupts the read
// with a signal whose handler does nothing (installed without SA_RESTART).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <string>
#include <thread>

#include "host_common.h"
#include "line_frames.h"

using namespace qel_bench;

namespace {

constexpr size_t kReadSize = 65536;

void Interrupted(int) {}

// Cuts every whole frame out of `held` bytes at `bytes`; returns how many
// bytes at the front are used up (frames taken, or bytes that start none).
template <typename OnFrame>
size_t CutFrames(const unsigned char* bytes, size_t held, OnFrame&& frame) {
    size_t at = 0;
    while (held - at >= 10) {
        const unsigned char* p = bytes + at;
        if (p[0] != kLineStart) {
            const void* next = std::memchr(p + 1, kLineStart, held - at - 1);
            at = next ? static_cast<size_t>(static_cast<const unsigned char*>(next) - bytes) : held;
            continue;
        }
        const size_t length = (static_cast<size_t>(p[8]) << 8) | p[9];
        if (length < kLineFrameMin || length > kLineFrameMax) {
            ++at;
            continue;
        }
        if (held - at < length) break;
        frame(p, length);
        at += length;
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    const char* out = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--port") path = argv[i + 1];
        if (arg == "--out") out = argv[i + 1];
    }
    if (path == nullptr) {
        fprintf(stderr, "usage: qel_bench_bare --port PATH [--out FILE]\n");
        return 2;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        Say(std::string("{\"error\": \"") + strerror(errno) + "\"}");
        return 1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CSTOPB | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);

    struct sigaction action{};
    action.sa_handler = Interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    std::vector<Received> frames;
    frames.reserve(1 << 22);
    std::atomic<size_t> count{0};
    std::atomic<bool> stop{false};
    std::atomic<long> readerTid{0};
    std::atomic<bool> finished{false};

    std::thread reader([&] {
        readerTid = static_cast<long>(syscall(SYS_gettid));
        static unsigned char buffer[kLineFrameMax + kReadSize];
        size_t held = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = read(fd, buffer + held, kReadSize);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            held += static_cast<size_t>(n);
            const size_t used = CutFrames(buffer, held, [&](const unsigned char* f, size_t length) {
                frames.push_back(Received{LineFrameNumber(f), static_cast<uint16_t>(length),
                                          LineCrc32(f, length), NowNs()});
            });
            count.store(frames.size(), std::memory_order_release);
            std::memmove(buffer, buffer + used, held - used);
            held -= used;
        }
        finished = true;
    });
    while (readerTid.load() == 0) std::this_thread::yield();

    Commands commands;
    Usage processStart = ProcessUsage(), readerStart = ThreadUsage(readerTid);
    Say("ready");
    for (;;) {
        const std::string command = commands.Next(-1);
        if (command == "start") {
            processStart = ProcessUsage();
            readerStart = ThreadUsage(readerTid);
        } else if (command == "count") {
            Say("count " + std::to_string(count.load()));
        } else if (command == "stop") {
            break;
        }
    }
    const Usage process = ProcessUsage() - processStart;
    const Usage thread = ThreadUsage(readerTid) - readerStart;
    const int64_t closeStart = NowNs();
    stop = true;
    // A signal may land just before the read starts; send it until the
    // thread has seen the stop.
    while (!finished.load()) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        timespec wait{0, 1000000};
        nanosleep(&wait, nullptr);
    }
    reader.join();
    close(fd);
    const int64_t closeNs = NowNs() - closeStart;

    if (out != nullptr) WriteRecord(out, frames);
    Say("{\"frames\": " + std::to_string(frames.size()) + ", " + UsageJson("", process) + ", " +
        UsageJson("reader_", thread) + ", \"close_ns\": " + std::to_string(closeNs) + "}");
    return 0;
}
