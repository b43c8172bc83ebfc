// Opening, reading, writing and closing lines and files.
#include "platform/posix/files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/kernel.h"
#include "platform/posix/clock.h"
#include "platform/posix/failure.h"
#include "platform/posix/net_line.h"

namespace qel_posix {

File::~File() {
    DeleteNetLine(net);
    if (fd >= 0) {
        // A pty slave keeps its exclusive flag while its master is open, so
        // the flag is cleared here or the line stays refused to other users.
        if (exclusiveTty) ioctl(fd, TIOCNXCL);
        close(fd);
    }
    if (wake >= 0) close(wake);
}

void File::OnClose() {
    closing.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The counter cannot overflow from one write; a failure leaves the flag,
    // which a write also checks.
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
}

namespace {

// The highest COM number that maps to a path: far above what any machine
// numbers, while ttyS<n-1> stays a short name.
const long kMaxComNumber = 4096;

}  // namespace

bool ResolveDevicePath(const char* name, std::string& path, std::string* note) {
    const size_t prefixLen = sizeof kComDevicePrefix - 1;
    if (strncmp(name, kComDevicePrefix, prefixLen) != 0) {
        path = name;
        return true;
    }
    const char* digits = name + prefixLen;
    const char* p = digits;
    if (*p == '-') ++p;
    if (*p == '\0') {
        path = name;
        return true;
    }
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') {
            path = name;
            return true;
        }
    }
    std::string variable = std::string("QEL_UART_COM") + digits;
    if (const char* mapped = getenv(variable.c_str()); mapped != nullptr && *mapped != '\0') {
        path = mapped;
        if (note != nullptr) *note = std::string("COM") + digits + ", from " + variable;
        return true;
    }
    long n = strtol(digits, nullptr, 10);
    if (n < 1 || n > kMaxComNumber) return false;
    path = "/dev/ttyS" + std::to_string(n - 1);
    if (note != nullptr) {
        *note = std::string("COM") + digits + "; set " + variable + " to map COM" + digits +
                " to another device";
    }
    return true;
}

namespace {

// A write that no byte leaves for this long has met a line that does not
// drain: no flow control is ever enabled, so a working line always takes
// bytes, at any rate, within a few character times.
const long long kWriteStallMs = 100;

}  // namespace
}  // namespace qel_posix

using namespace qel_posix;

namespace {

// Refuses the open with its reason; the file is freed.
HANDLE Refuse(File* file, int code, const std::string& sentence) {
    delete file;
    NoteFailure(code, sentence);
    return INVALID_HANDLE_VALUE;
}

// Opens the terminal at `path` into `file`, for reading and writing, held
// by this process alone: non-blocking, so that reads and writes that wait
// do so in poll, where a close or a cancel can wake them (O_NONBLOCK also
// keeps the open itself from waiting for a modem's carrier).
HANDLE OpenTerminal(File* file, const std::string& path, const std::string& note) {
    file->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (file->fd < 0) {
        const int error = errno;
        return Refuse(file, error, DeviceFailure(error, path, note));
    }
    // Only a terminal is a line. Anything else is refused before anything
    // about it changes: /dev/zero would feed the reader zeros for ever, and a
    // regular file would have its start overwritten by sends.
    if (!isatty(file->fd)) return Refuse(file, ENOTTY, DeviceFailure(ENOTTY, path, note));

    // The advisory lock is what every other open through this library sees,
    // in this process or another, and it holds for root as well. TIOCEXCL
    // makes the kernel refuse other opens of the tty too, by programs that
    // take no lock (root excepted), but alone it would not tell us that
    // someone already holds the line.
    if (flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
        return Refuse(file, EBUSY, DeviceFailure(EBUSY, path, note));
    }
    if (ioctl(file->fd, TIOCEXCL) == 0) file->exclusiveTty = true;
    file->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (file->wake < 0) {
        const int error = errno;
        return Refuse(file, error, "cannot open " + path + " (" + SystemText(error) + ")");
    }
    return Register(file);
}

}  // namespace

HANDLE QelLineOpen(const char* name) {
    if (name == nullptr) {
        NoteFailure(EINVAL, "no path to open");
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    std::string note;
    if (!ResolveDevicePath(name, path, &note)) {
        NoteFailure(ENOENT, std::string("no such device: ") + name +
                                " (COM numbers run from 1 to " + std::to_string(kMaxComNumber) + ")");
        return INVALID_HANDLE_VALUE;
    }
    auto* file = new (std::nothrow) File();
    if (file == nullptr) {
        NoteFailure(ENOMEM, "cannot open " + path + " (" + SystemText(ENOMEM) + ")");
        return INVALID_HANDLE_VALUE;
    }
    file->path = path;
    if (!IsNetworkPath(path)) return OpenTerminal(file, path, note);
    // A server decides itself whom it serves: exclusive use has no meaning
    // across the network. OpenNetworkLine words its own failures.
    file->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (file->wake < 0) {
        const int error = errno;
        return Refuse(file, error, "cannot open " + path + " (" + SystemText(error) + ")");
    }
    if (!OpenNetworkLine(*file, path)) {
        delete file;
        return INVALID_HANDLE_VALUE;
    }
    return Register(file);
}

namespace {

// A hung-up tty (a pty whose master was closed, an unplugged USB adapter)
// reads as end of file, which looks like an empty read: poll tells it apart.
bool HungUp(int fd) {
    pollfd state{fd, POLLIN, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A read that waits follows one that returned this many bytes or more by
// trying the line before it waits: a line that delivers faster than it is
// read (a pseudo-terminal, an adapter that buffered) has more already, and
// one system call then takes it.
const unsigned long kPlentyBytes = 1024;

}  // namespace

namespace {

// Fails the read or write in progress with its reason.
BOOL Failed(int code, const std::string& sentence) {
    NoteFailure(code, sentence);
    return 0;
}

// A read that fails without a fault of the line: the line was closed, or
// the read cancelled (a stop).
BOOL Cancelled() { return Failed(ECANCELED, "the read was cancelled"); }

BOOL HungUpRead(const File& file) {
    return Failed(EIO, "the device hung up: " + file.path);
}

// What a wait for the line's first byte found.
enum class Input { kReady, kNone, kFailed };

// Waits in poll until the line has a byte or hangs up (kReady: the read
// tells which), the deadline passes (kNone), or the line is closed or the
// thread's read cancelled (kFailed).
Input AwaitInput(const File& file, const Deadline& deadline, int cancel) {
    for (;;) {
        pollfd waitFor[3] = {{file.fd, POLLIN, 0}, {file.wake, POLLIN, 0}, {cancel, POLLIN, 0}};
        const bool last = deadline.Passed();
        const int ready = poll(waitFor, cancel >= 0 ? 3 : 2, deadline.PollLeft());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const int error = errno;
            Failed(error, "waiting for " + file.path + " failed (" + SystemText(error) + ")");
            return Input::kFailed;
        }
        if (file.closing.load(std::memory_order_acquire) ||
            ((waitFor[2].revents & POLLIN) && TakeCancel(cancel))) {
            Cancelled();
            return Input::kFailed;
        }
        if (waitFor[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return Input::kReady;
        if (last) return Input::kNone;
    }
}

}  // namespace

// A read of a terminal (QelLineRead).
BOOL qel_posix::ReadTerminal(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    const DWORD firstByteMs = file.firstByteMs.load(std::memory_order_acquire);
    // A read of no bytes never waits: it only tells whether the line answers.
    const bool wait = bytesToRead > 0 && firstByteMs > 0;
    const Deadline deadline(firstByteMs);
    const int cancel = CurrentCancelFd();
    bool tryFirst = wait && file.lastRead.load(std::memory_order_relaxed) >= kPlentyBytes;
    for (;;) {
        // Poll first: a read that waits is mostly called on a line that the
        // last read emptied, and one poll then serves both to wait and to
        // tell a hangup from an empty line.
        if (wait && !tryFirst) {
            const Input input = AwaitInput(file, deadline, cancel);
            if (input == Input::kFailed) return 0;
            if (input == Input::kNone) return 1;  // the wait ran out: no bytes
        }
        const ssize_t got = read(file.fd, buffer, bytesToRead);
        file.lastRead.store(got > 0 ? static_cast<unsigned long>(got) : 0,
                            std::memory_order_relaxed);
        if (got > 0) {
            if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
            return 1;
        }
        const int error = got < 0 ? errno : 0;
        if (error == EINTR) continue;
        if (error == EIO) return HungUpRead(file);
        if (error != 0 && error != EAGAIN) {
            return Failed(error, "reading " + file.path + " failed (" + SystemText(error) + ")");
        }
        // A line tried before the wait that has nothing yet: the wait's poll
        // tells a hang-up from an empty line.
        const bool retry = tryFirst && error == EAGAIN;
        tryFirst = false;
        if (retry) continue;
        if (HungUp(file.fd)) return HungUpRead(file);
        if (!wait) return 1;
    }
}

// A write to a terminal (QelLineWrite).
BOOL qel_posix::WriteTerminal(File& file, const void* buffer, DWORD bytesToWrite,
                              DWORD* bytesWritten) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    BOOL ok = 1;
    long long lastProgress = NowMs();
    const int cancel = CurrentCancelFd();
    while (done < bytesToWrite && ok) {
        if (file.closing.load(std::memory_order_acquire)) {
            ok = Failed(ECANCELED, "the write was cancelled");
            break;
        }
        const ssize_t put = write(file.fd, bytes + done, bytesToWrite - done);
        if (put > 0) {
            done += static_cast<DWORD>(put);
            lastProgress = NowMs();
            continue;
        }
        const int error = put < 0 ? errno : 0;
        if (error == EINTR) continue;
        if (error != 0 && error != EAGAIN) {
            ok = Failed(error, "writing " + file.path + " failed (" + SystemText(error) + ")");
            break;
        }
        const long long left = kWriteStallMs - (NowMs() - lastProgress);
        if (left <= 0) break;  // success, with the bytes written so far
        pollfd waitFor[3] = {{file.fd, POLLOUT, 0}, {file.wake, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = poll(waitFor, cancel >= 0 ? 3 : 2, PollMs(left));
        if (ready < 0 && errno != EINTR) {
            const int pollError = errno;
            ok = Failed(pollError, "writing " + file.path + " failed (" + SystemText(pollError) + ")");
        } else if ((waitFor[2].revents & POLLIN) && TakeCancel(cancel)) {
            ok = Failed(ECANCELED, "the write was cancelled");
        }
        // A hangup or error shows in the next write's result.
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return ok;
}
