// Opening, reading, writing and closing lines and files.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <new>
#include <string>

#include "kernel.h"

namespace qel_posix {

File::~File() {
    if (fd >= 0) close(fd);
}

namespace {

// "\\.\COM<n>" names COM port n. QEL_UART_COM<n> maps it to a device path;
// without a mapping, port n from 1 up is /dev/ttyS<n-1>. Any other name is a
// path of its own. Returns false for a COM number that maps to nothing.
bool ResolvePath(const char* name, std::string& path) {
    static const char kPrefix[] = "\\\\.\\COM";
    const size_t prefixLen = sizeof kPrefix - 1;
    if (strncmp(name, kPrefix, prefixLen) != 0) {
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
        return true;
    }
    long n = strtol(digits, nullptr, 10);
    if (n < 1 || n > 4096) return false;
    path = "/dev/ttyS" + std::to_string(n - 1);
    return true;
}

}  // namespace
}  // namespace qel_posix

using namespace qel_posix;

HANDLE QEL_WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              SECURITY_ATTRIBUTES*, DWORD creationDisposition, DWORD,
                              HANDLE) {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!ResolvePath(fileName, path)) return INVALID_HANDLE_VALUE;

    int access = O_RDONLY;
    if ((desiredAccess & GENERIC_READ) && (desiredAccess & GENERIC_WRITE)) {
        access = O_RDWR;
    } else if (desiredAccess & GENERIC_WRITE) {
        access = O_WRONLY;
    }
    int fd = open(path.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return INVALID_HANDLE_VALUE;

    if (shareMode == 0) {
        // Share mode 0 is exclusive. The advisory lock is seen by every other
        // open through this library, in any process; TIOCEXCL makes the
        // kernel refuse other opens of the tty as well (root excepted).
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
        if (isatty(fd)) ioctl(fd, TIOCEXCL);
    }

    auto* file = new (std::nothrow) File();
    if (file == nullptr) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    file->fd = fd;
    return Register(file);
}

// Reads return at once with what has arrived, possibly nothing; a failure,
// such as a device that has gone, reports a count of 0.
BOOL QEL_WINAPI ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                         OVERLAPPED*) {
    if (bytesRead != nullptr) *bytesRead = 0;
    Ref<File> file(handle, Kind::File);
    if (!file || buffer == nullptr) return 0;
    for (;;) {
        ssize_t got = read(file->fd, buffer, bytesToRead);
        if (got >= 0) {
            if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
            return 1;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 1 : 0;
    }
}

// A write returns when every byte is handed to the driver. A line that takes
// no byte for 100 ms does not drain at all (no flow control is ever enabled,
// so a working line always does): the write then ends with the bytes written
// so far, so that no caller waits on such a line without bound.
BOOL QEL_WINAPI WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite,
                          DWORD* bytesWritten, OVERLAPPED*) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    Ref<File> file(handle, Kind::File);
    if (!file || (buffer == nullptr && bytesToWrite != 0)) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t put = write(file->fd, bytes + done, bytesToWrite - done);
        if (put > 0) {
            done += static_cast<DWORD>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            if (bytesWritten != nullptr) *bytesWritten = done;
            return 0;
        }
        pollfd waitFor{file->fd, POLLOUT, 0};
        int ready = poll(&waitFor, 1, 100);
        if (ready == 0) break;
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (waitFor.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            if (bytesWritten != nullptr) *bytesWritten = done;
            return 0;
        }
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return 1;
}
