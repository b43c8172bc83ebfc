// The serial side of a terminal line: settings, modem lines, break, purge,
// and what sysfs shows of its adapter.
#include <ctype.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "qel_uart/qel_uart_ext.h"

#include "platform/posix/any_rate.h"
#include "platform/posix/failure.h"
#include "platform/posix/files.h"
#include "platform/kernel.h"
#include "platform/posix/net_line.h"
#include "platform/reader_wait.h"
#include "platform/posix/serial_settings.h"

using namespace qel_posix;

namespace {

// Raises or lowers the modem lines in `bits`. A pty has no modem lines and
// refuses this; that is no reason to fail the caller.
void SetModemLines(int fd, int bits, bool raise) {
    if (bits != 0) ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits);
}

// Fails a settings call with the errno value and no sentence of its own:
// the core words what the line refused.
BOOL Refused(int code) {
    NoteFailure(code, "");
    return 0;
}

// Describes the current termios state (see TermiosToSettings) and, where
// the line has them, DTR and RTS.
BOOL TerminalGetSettings(File& file, QelLineSettings* held) {
    if (!isatty(file.fd)) return Refused(ENOTTY);
    termios tio;
    if (tcgetattr(file.fd, &tio) != 0) return Refused(errno);
    TermiosToSettings(tio, *held);
    // The rate as the driver keeps it, also one that termios has no name for.
    const unsigned int rate = HeldRate(file.fd);
    if (rate != 0) held->rate = rate;
    int lines = 0;
    if (ioctl(file.fd, TIOCMGET, &lines) == 0) {
        held->dtr = (lines & TIOCM_DTR) ? 1 : 0;
        if (held->flow != QEL_FLOW_RTS_CTS) held->rts = (lines & TIOCM_RTS) ? 1 : 0;
    }
    return 1;
}

// Applies the settings (see SettingsToTermios) and sets DTR and RTS as they
// ask. Settings that the line cannot take fail and change nothing.
//
// A pseudo-terminal is a byte pipe: it keeps 8 data bits without parity
// whatever it is given, and it drops a change of those silently once and
// then refuses the same request (nothing left to change). The framing is
// taken as it is everywhere else and the pty is handed its own, so that the
// verdict is the same every time; the settings then read as the 8 bits
// without parity it holds. It has no modem lines, so no flow control.
BOOL TerminalConfigure(File& file, const QelLineSettings& asked) {
    if (!isatty(file.fd)) return Refused(ENOTTY);
    termios before;
    if (tcgetattr(file.fd, &before) != 0) return Refused(errno);
    termios tio = before;
    if (!SettingsToTermios(asked, tio)) return Refused(EINVAL);
    if (IsPseudoTerminal(file.fd)) {
        if (asked.flow != QEL_FLOW_NONE) return NotSupported(file, ENOTTY);
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    }
    if (tcsetattr(file.fd, TCSANOW, &tio) != 0) return Refused(errno);
    speed_t named;
    if (!SpeedForBaud(asked.rate, named) && !SetAnyRate(file.fd, asked.rate)) {
        const int code = errno;
        tcsetattr(file.fd, TCSANOW, &before);
        return Refused(code);
    }
    // RTS is raised by hand only without RTS/CTS, where it is not the flow
    // control's.
    const bool rts = asked.rts && asked.flow != QEL_FLOW_RTS_CTS;
    SetModemLines(file.fd, (asked.dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0), true);
    SetModemLines(file.fd, (asked.dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS), false);
    return 1;
}

// The modem lines. A line without them (a pty) refuses DTR and RTS as not
// supported.
BOOL TerminalSetModem(File& file, QelModemLine which, int on) {
    int bits = which == kQelDtr ? TIOCM_DTR : TIOCM_RTS;
    return ioctl(file.fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 1 : NotSupported(file, errno);
}

BOOL TerminalSetBreak(File& file, int on) {
    if (ioctl(file.fd, on ? TIOCSBRK : TIOCCBRK) == 0) return 1;
    return NotSupported(file, errno);
}

// Discards received input only. Nothing is ever pending in the background,
// so there is nothing to abort.
BOOL TerminalDiscardInput(File& file) {
    if (!isatty(file.fd)) return 0;
    return tcflush(file.fd, TCIFLUSH) == 0 ? 1 : 0;
}

bool TerminalAnswers(File& file) { return isatty(file.fd) != 0; }

// A terminal drops nothing below the reader.
DWORD TerminalBytesLost(File&) { return 0; }

}  // namespace

namespace {

// A path in the sysfs tree that grows by a component and shrinks back, in
// one bounded buffer: a component that would not fit is refused.
struct SysPath {
    char text[PATH_MAX];
    size_t length = 0;

    bool Set(const char* from, size_t bytes) {
        if (bytes >= sizeof text) return false;
        memcpy(text, from, bytes);
        CutTo(bytes);
        return true;
    }
    bool Push(const char* name) {
        const size_t bytes = strlen(name);
        if (length + 1 + bytes >= sizeof text) return false;
        text[length] = '/';
        memcpy(text + length + 1, name, bytes + 1);
        length += 1 + bytes;
        return true;
    }
    void CutTo(size_t at) {
        length = at;
        text[at] = '\0';
    }
};

// Whether `dir`/`name` is there as `type` (S_IFDIR, S_IFREG) itself, not as
// a link to one: a link could lead out of the tree being looked at.
bool HasOwn(SysPath& dir, const char* name, mode_t type) {
    const size_t at = dir.length;
    struct stat st;
    const bool has = dir.Push(name) && lstat(dir.text, &st) == 0 && (st.st_mode & S_IFMT) == type;
    dir.CutTo(at);
    return has;
}

// Reads the attribute file `dir`/`name`, a line of a few characters, into
// `text` without its line end; false when there is none to read.
bool ReadAttribute(SysPath& dir, const char* name, char* text, size_t size) {
    const size_t at = dir.length;
    const int fd = dir.Push(name) ? open(dir.text, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    dir.CutTo(at);
    if (fd < 0) return false;
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got <= 0) return false;
    size_t end = static_cast<size_t>(got);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
    text[end] = '\0';
    return end > 0;
}

// The packet size the endpoint directory `endpoint` shows when it is a bulk
// endpoint that carries data to the host, else 0. sysfs writes the size in
// hex ("0040"); one that does not read as a size a bulk endpoint can have
// (1 to 1024 bytes) counts as none.
DWORD BulkInPacketBytes(SysPath& endpoint) {
    char text[16];
    if (!ReadAttribute(endpoint, "type", text, sizeof text) || strcmp(text, "Bulk") != 0) return 0;
    if (!ReadAttribute(endpoint, "direction", text, sizeof text) || strcmp(text, "in") != 0) {
        return 0;
    }
    if (!ReadAttribute(endpoint, "wMaxPacketSize", text, sizeof text)) return 0;
    const char* digits = strncmp(text, "0x", 2) == 0 ? text + 2 : text;
    if (!isxdigit(static_cast<unsigned char>(digits[0]))) return 0;
    char* end = nullptr;
    const unsigned long bytes = strtoul(digits, &end, 16);
    if (*end != '\0' || bytes < 1 || bytes > 1024) return 0;
    return static_cast<DWORD>(bytes);
}

// Calls `look` on each of the directories in `dir` whose names `wanted`
// takes, until one returns a size; that size, or 0.
template <typename Wanted, typename Look>
DWORD FirstAmong(SysPath& dir, Wanted wanted, Look look) {
    DIR* entries = opendir(dir.text);
    if (entries == nullptr) return 0;
    const size_t at = dir.length;
    DWORD bytes = 0;
    while (bytes == 0) {
        const dirent* entry = readdir(entries);
        if (entry == nullptr) break;
        if (!wanted(entry->d_name) || !HasOwn(dir, entry->d_name, S_IFDIR)) continue;
        if (dir.Push(entry->d_name)) bytes = look(dir);
        dir.CutTo(at);
    }
    closedir(entries);
    return bytes;
}

// The endpoints of a USB interface or device are its "ep_XX" directories.
DWORD FirstBulkIn(SysPath& dir) {
    return FirstAmong(
        dir, [](const char* name) { return strncmp(name, "ep_", 3) == 0; }, BulkInPacketBytes);
}

// A USB device's interfaces are named "BUS-PORT:CONFIG.INTERFACE".
bool IsInterfaceName(const char* name) {
    const char* colon = strchr(name, ':');
    return colon != nullptr && colon != name && strchr(colon + 1, '.') != nullptr;
}

}  // namespace

namespace qel_posix {

DWORD DeliveryPeriodUnder(const char* sysRoot, unsigned int major, unsigned int minor) {
    // The character device's entry leads to the tty, and its device to the
    // driver's port, where USB serial drivers with a latency timer show it
    // in milliseconds.
    char path[256];
    snprintf(path, sizeof path, "%s/dev/char/%u:%u/device/latency_timer", sysRoot, major, minor);
    FILE* file = fopen(path, "re");
    if (file == nullptr) return kCommonDeliveryPeriod;
    unsigned int ms = 0;
    const bool read = fscanf(file, "%u", &ms) == 1;
    fclose(file);
    // A timer of 0 still hands bytes on at the next USB frame.
    if (!read) return kCommonDeliveryPeriod;
    return ms < 1 ? 1 : ms > 255 ? 255 : ms;
}

DWORD PacketBytesUnder(const char* sysRoot, unsigned int major, unsigned int minor) {
    // Everything below is looked at on resolved paths inside the resolved
    // root, so that a link in the tree cannot lead the look elsewhere.
    SysPath path;
    const int wrote =
        snprintf(path.text, sizeof path.text, "%s/dev/char/%u:%u/device", sysRoot, major, minor);
    if (wrote < 0 || static_cast<size_t>(wrote) >= sizeof path.text) return 0;
    char root[PATH_MAX];
    char device[PATH_MAX];
    if (realpath(sysRoot, root) == nullptr || realpath(path.text, device) == nullptr) return 0;
    const size_t rootLength = strcmp(root, "/") == 0 ? 0 : strlen(root);
    if (strncmp(device, root, rootLength) != 0 || device[rootLength] != '/') return 0;
    const size_t deviceLength = strlen(device);
    const size_t parentLength = static_cast<size_t>(strrchr(device, '/') - device);

    // A usb-serial port's endpoints are on its interface, the port's parent;
    // a CDC-ACM tty's device is its control interface, which has only an
    // interrupt endpoint, and its bulk endpoints are on its data interface.
    path.Set(device, deviceLength);
    DWORD bytes = FirstBulkIn(path);
    if (bytes == 0 && parentLength > rootLength) {
        path.Set(device, parentLength);
        bytes = FirstBulkIn(path);
    }
    if (bytes != 0) return bytes;

    // The USB device is the nearest directory at or above the tty's device
    // that holds idVendor: the USB core gives that file to every USB device,
    // hubs included, and not to interfaces, endpoints or what drivers put
    // below them. A test of the path's names would rest on a naming (a root
    // hub's "usb1") that a platform device may share.
    path.Set(device, deviceLength);
    while (path.length > rootLength && !HasOwn(path, "idVendor", S_IFREG)) {
        path.CutTo(static_cast<size_t>(strrchr(path.text, '/') - path.text));
    }
    if (path.length <= rootLength) return 0;
    bytes = FirstAmong(path, IsInterfaceName, FirstBulkIn);
    return bytes != 0 ? bytes : kUsbPacketBytes;
}

}  // namespace qel_posix

namespace {

DWORD TerminalDeliveryPeriod(File& file) {
    struct stat st;
    if (fstat(file.fd, &st) != 0 || !S_ISCHR(st.st_mode)) return kCommonDeliveryPeriod;
    return DeliveryPeriodUnder("/sys", major(st.st_rdev), minor(st.st_rdev));
}

DWORD TerminalPacketBytes(File& file) {
    struct stat st;
    if (fstat(file.fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return PacketBytesUnder("/sys", major(st.st_rdev), minor(st.st_rdev));
}

}  // namespace

const qel_posix::LineCalls qel_posix::kTerminalLine = {
    ReadTerminal,         WriteTerminal,          TerminalGetSettings,
    TerminalConfigure,    TerminalSetModem,       TerminalSetBreak,
    TerminalDiscardInput, TerminalAnswers,        TerminalDeliveryPeriod,
    TerminalPacketBytes,  TerminalBytesLost,      TerminalRs485,
    TerminalLowLatency,   TerminalExtras};
