// The end-to-end host on libserialport, written as a user of that library
// would: the line opened at 115200 bit/s 8N2, a reading thread that loops on
// sp_blocking_read_next (which returns as soon as any bytes have arrived)
// with a 100 ms time-out so that it sees a stop request, and the stream
// framing of line_frames.h.
//
//   qel_bench_libserialport --port PATH --out FILE
// Protocol with bench/run.py: host_common.h.
//
// libserialport 0.1.1 (Debian 12) does not open a pseudo-terminal as it is:
//  - it looks the device up in sysfs as /sys/class/tty/<path after /dev/>,
//    where a pty has no entry. The pty is therefore named through a symbolic
//    link in a directory of our own, reached as /dev/../../../<link>, which
//    resolves to the link both as a device path and under /sys/class/tty/.
//  - sp_open reads the modem lines (TIOCMGET), which a pty does not have.
//    The ioctl below answers the modem-line requests on a terminal that has
//    no modem lines as a line with all of them low.
// Neither touches the data path: reads, waits and framing are libserialport's
// and ours as a user would have them.
#include <errno.h>
#include <libserialport.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "host_common.h"
#include "line_frames.h"

using namespace qel_bench;

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const long rc = syscall(SYS_ioctl, fd, request, arg);
    if (rc < 0 && errno == ENOTTY && isatty(fd)) {
        switch (request) {
            case TIOCMGET:
                *static_cast<int*>(arg) = 0;
                return 0;
            case TIOCMSET:
            case TIOCMBIS:
            case TIOCMBIC:
                return 0;
            default:
                break;
        }
    }
    return static_cast<int>(rc);
}

namespace {

// The name under which libserialport finds `path` (see above), and the link
// made for it, to be removed afterwards.
std::string PortName(const std::string& path, std::string& link) {
    if (path.rfind("/dev/pts/", 0) != 0) return path;
    char dir[] = "/tmp/qel-bench-sp-XXXXXX";
    if (mkdtemp(dir) == nullptr) return path;
    link = std::string(dir) + "/pty";
    if (symlink(path.c_str(), link.c_str()) != 0) return path;
    return "/dev/../../.." + link;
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
        fprintf(stderr, "usage: qel_bench_libserialport --port PATH [--out FILE]\n");
        return 2;
    }

    std::string link;
    const std::string name = PortName(path, link);
    sp_port* port = nullptr;
    const bool opened =
        sp_get_port_by_name(name.c_str(), &port) == SP_OK && sp_open(port, SP_MODE_READ_WRITE) == SP_OK;
    if (!link.empty()) {
        unlink(link.c_str());
        rmdir(link.substr(0, link.size() - 4).c_str());
    }
    if (!opened) {
        char* why = sp_last_error_message();
        Say(std::string("{\"error\": \"") + (why ? why : "cannot open") + "\"}");
        sp_free_error_message(why);
        return 1;
    }
    sp_set_baudrate(port, 115200);
    sp_set_bits(port, 8);
    sp_set_parity(port, SP_PARITY_NONE);
    sp_set_stopbits(port, 2);
    sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE);

    std::vector<Received> frames;
    frames.reserve(1 << 22);
    std::atomic<size_t> count{0};
    std::atomic<bool> stop{false};
    std::atomic<long> readerTid{0};

    std::thread reader([&] {
        readerTid = static_cast<long>(gettid());
        StreamFramer framer;
        unsigned char buffer[kLineFrameMax];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = sp_blocking_read_next(port, buffer, sizeof buffer, 100);
            if (n < 0) break;
            if (n == 0) continue;
            framer.Feed(buffer, static_cast<size_t>(n), [&](const unsigned char* f, size_t length) {
                const int64_t at = NowNs();
                frames.push_back(Received{LineFrameNumber(f), static_cast<uint16_t>(length),
                                          LineCrc32(f, length), at});
                count.store(frames.size(), std::memory_order_release);
            });
        }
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
    reader.join();
    sp_close(port);
    const int64_t closeNs = NowNs() - closeStart;
    sp_free_port(port);

    if (out != nullptr) WriteRecord(out, frames);
    Say("{\"frames\": " + std::to_string(frames.size()) + ", " + UsageJson("", process) + ", " +
        UsageJson("reader_", thread) + ", \"close_ns\": " + std::to_string(closeNs) + "}");
    return 0;
}
