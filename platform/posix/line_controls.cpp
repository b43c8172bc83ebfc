// The line controls beyond the settings on the POSIX backend: RS-485 direction
// control (TIOCSRS485) and the low-latency mode (ASYNC_LOW_LATENCY and a USB
// serial adapter's latency timer), and what a line holds of them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/line_controls.h"
#include "platform/posix/failure.h"
#include "platform/posix/files.h"
#include "platform/posix/line_calls.h"

using namespace qel_posix;

namespace {

// The latency timer of a USB serial adapter's driver (ftdi_sio and its
// kin), in sysfs beside the tty's device; empty for a line without one.
std::string LatencyTimerPath(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/latency_timer", major(st.st_rdev),
             minor(st.st_rdev));
    return access(path, F_OK) == 0 ? path : "";
}

// The timer in milliseconds, 0 when it cannot be read.
DWORD ReadTimer(const std::string& path) {
    FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "re");
    if (file == nullptr) return 0;
    unsigned int ms = 0;
    if (fscanf(file, "%u", &ms) != 1) ms = 0;
    fclose(file);
    return ms;
}

// Writes `ms` into the timer; errno on failure.
bool WriteTimer(const std::string& path, DWORD ms) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16];
    const int length = snprintf(text, sizeof text, "%u\n", static_cast<unsigned int>(ms));
    const bool wrote = write(fd, text, static_cast<size_t>(length)) == length;
    const int code = errno;
    close(fd);
    errno = code;
    return wrote;
}

// The latency timer of the common adapters, which low latency off gives back.
const DWORD kDefaultLatencyTimer = 16;

}  // namespace

namespace qel_posix {

bool IsPseudoTerminal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // Unix98 pty slaves (136 to 143) and the old BSD ones (3).
    const unsigned int kind = major(st.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
}

BOOL NotSupported(File& file, int code) {
    const bool none = code == ENOTTY || code == EINVAL || code == EOPNOTSUPP;
    NoteFailure(code, none ? "not supported by this line: " + file.path
                           : "the line refuses the control: " + file.path + " (" +
                                 SystemText(code) + ")");
    return 0;
}

BOOL TerminalRs485(File& file, const QelRs485& asked) {
    struct serial_rs485 rs485;
    memset(&rs485, 0, sizeof rs485);
    // RTS high while sending, low after: the common transceivers' wiring.
    if (asked.on) rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.delay_rts_before_send = asked.delayBeforeMs;
    rs485.delay_rts_after_send = asked.delayAfterMs;
    if (ioctl(file.fd, TIOCSRS485, &rs485) != 0) return NotSupported(file, errno);
    return 1;
}

int TerminalLowLatency(File& file, int on) {
    struct serial_struct serial;
    memset(&serial, 0, sizeof serial);
    if (ioctl(file.fd, TIOCGSERIAL, &serial) != 0) return NotSupported(file, errno);
    serial.flags = on ? (serial.flags | ASYNC_LOW_LATENCY) : (serial.flags & ~ASYNC_LOW_LATENCY);
    if (ioctl(file.fd, TIOCSSERIAL, &serial) != 0) return NotSupported(file, errno);
    const std::string timer = LatencyTimerPath(file.fd);
    if (timer.empty()) return kLowLatencySet;
    const DWORD ms = on ? 1 : kDefaultLatencyTimer;
    if (ReadTimer(timer) == ms || WriteTimer(timer, ms)) return kLowLatencySet;
    const int code = errno;
    NoteFailure(code, "the latency timer of " + file.path + " stays " +
                          std::to_string(ReadTimer(timer)) + " ms: this process may not write " +
                          timer + " (" + SystemText(code) + ")");
    return kLowLatencyTimerKept;
}

void TerminalExtras(File& file, QelLineExtras* held) {
    NoExtras(file, held);
    int lines = 0;
    held->modemLines = ioctl(file.fd, TIOCMGET, &lines) == 0 ? 1 : 0;
    struct serial_rs485 rs485;
    memset(&rs485, 0, sizeof rs485);
    if (ioctl(file.fd, TIOCGRS485, &rs485) == 0) {
        held->rs485 = (rs485.flags & SER_RS485_ENABLED) ? 1 : 0;
        held->rs485DelayBeforeMs = rs485.delay_rts_before_send;
        held->rs485DelayAfterMs = rs485.delay_rts_after_send;
    }
    struct serial_struct serial;
    memset(&serial, 0, sizeof serial);
    if (ioctl(file.fd, TIOCGSERIAL, &serial) == 0) {
        held->lowLatency = (serial.flags & ASYNC_LOW_LATENCY) ? 1 : 0;
    }
    held->latencyTimerMs = ReadTimer(LatencyTimerPath(file.fd));
}

BOOL NoRs485(File& file, const QelRs485&) { return NotSupported(file, EOPNOTSUPP); }

int NoLowLatency(File& file, int) { return NotSupported(file, EOPNOTSUPP); }

void NoExtras(File&, QelLineExtras* held) {
    memset(held, 0, sizeof *held);
    held->rs485 = -1;
    held->lowLatency = -1;
}

}  // namespace qel_posix

BOOL QelLineSetRs485(HANDLE line, const QelRs485* asked) {
    Ref<File> file(line, Kind::File);
    if (!file || asked == nullptr) {
        NoteFailure(EBADF, "");
        return 0;
    }
    return file->calls->rs485(*file.get(), *asked);
}

int QelLineSetLowLatency(HANDLE line, int on) {
    Ref<File> file(line, Kind::File);
    if (!file) {
        NoteFailure(EBADF, "");
        return kLowLatencyRefused;
    }
    return file->calls->lowLatency(*file.get(), on);
}

void QelLineExtrasOf(HANDLE line, QelLineExtras* held) {
    memset(held, 0, sizeof *held);
    held->rs485 = -1;
    held->lowLatency = -1;
    Ref<File> file(line, Kind::File);
    if (file) file->calls->extras(*file.get(), held);
}

namespace {

// A decimal attribute file's value; false when there is none to read.
bool ReadNumber(const std::string& path, unsigned long* value) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    const bool read = fscanf(file, "%lu", value) == 1;
    fclose(file);
    return read;
}

}  // namespace

int QelPortControlsUnder(const char* root, const char* path, int* latencyTimerMs,
                         DWORD* uartClock) {
    *latencyTimerMs = -1;
    *uartClock = 0;
    std::string device;
    if (!ResolveDevicePath(path, device)) return 0;
    // A link (/dev/serial/by-id/...) leads to the tty whose name sysfs knows.
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) != nullptr) device = resolved;
    const size_t slash = device.rfind('/');
    const std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    if (name.empty()) return 0;
    const std::string tty =
        std::string(root != nullptr ? root : "") + "/sys/class/tty/" + name;
    unsigned long value = 0;
    bool told = false;
    if (ReadNumber(tty + "/device/latency_timer", &value) && value <= 255) {
        *latencyTimerMs = static_cast<int>(value);
        told = true;
    }
    if (ReadNumber(tty + "/uartclk", &value) && value > 0 && value <= 0xFFFFFFFFul) {
        *uartClock = static_cast<DWORD>(value);
        told = true;
    }
    return told ? 1 : 0;
}
