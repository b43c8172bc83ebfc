// The serial side of line handles: settings, time-outs, modem lines, purge.
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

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

}  // namespace

// Fails on anything that is not a tty; otherwise describes the current
// termios state (see TermiosToDcb) and, where the line has them, DTR and RTS.
BOOL QEL_WINAPI GetCommState(HANDLE handle, DCB* dcb) {
    Ref<File> file(handle, Kind::File);
    if (!file || dcb == nullptr) return 0;
    if (file->net != nullptr) return NetGetState(*file.get(), dcb);
    if (!isatty(file->fd)) return 0;
    termios tio;
    if (tcgetattr(file->fd, &tio) != 0) return 0;
    TermiosToDcb(tio, *dcb);
    int lines = 0;
    if (ioctl(file->fd, TIOCMGET, &lines) == 0) {
        dcb->fDtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        if (!dcb->fOutxCtsFlow) {
            dcb->fRtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        }
    }
    return 1;
}

// Applies the DCB (see DcbToTermios) and sets DTR and RTS as it asks. A DCB
// that the line cannot take fails and changes nothing.
BOOL QEL_WINAPI SetCommState(HANDLE handle, DCB* dcb) {
    Ref<File> file(handle, Kind::File);
    if (!file || dcb == nullptr) return 0;
    if (file->net != nullptr) return NetSetState(*file.get(), dcb);
    if (!isatty(file->fd)) return 0;
    termios tio;
    if (tcgetattr(file->fd, &tio) != 0) return 0;
    if (!DcbToTermios(*dcb, tio)) return 0;
    if (tcsetattr(file->fd, TCSANOW, &tio) != 0) return 0;
    const bool dtr = dcb->fDtrControl == DTR_CONTROL_ENABLE;
    const bool rts = dcb->fRtsControl == RTS_CONTROL_ENABLE;
    SetModemLines(file->fd, (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0), true);
    SetModemLines(file->fd, (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS), false);
    return 1;
}

// The time-outs are recorded for ReadFile, which honours the read time-outs
// the library sets (see there); writes end as WriteFile says.
BOOL QEL_WINAPI SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    Ref<File> file(handle, Kind::File);
    if (!file || timeouts == nullptr || (file->net == nullptr && !isatty(file->fd))) return 0;
    file->SetTimeouts(*timeouts);
    return 1;
}

BOOL QEL_WINAPI EscapeCommFunction(HANDLE handle, DWORD function) {
    Ref<File> file(handle, Kind::File);
    if (!file) return 0;
    if (file->net != nullptr) return NetEscape(*file.get(), function);
    int bits = 0;
    switch (function) {
        case SETDTR:
        case CLRDTR:
            bits = TIOCM_DTR;
            break;
        case SETRTS:
        case CLRRTS:
            bits = TIOCM_RTS;
            break;
        default:
            return 0;
    }
    int request = (function == SETDTR || function == SETRTS) ? TIOCMBIS : TIOCMBIC;
    return ioctl(file->fd, request, &bits) == 0 ? 1 : 0;
}

// Linux keeps no error state that a read must wait for to be cleared: this
// reports no errors and the bytes queued each way.
BOOL QEL_WINAPI ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat) {
    Ref<File> file(handle, Kind::File);
    if (errors != nullptr) *errors = 0;
    if (stat != nullptr) *stat = COMSTAT{};
    if (file && file->net != nullptr) return NetClearError(*file.get(), errors, stat);
    if (!file || !isatty(file->fd)) return 0;
    if (stat != nullptr) {
        int queued = 0;
        if (ioctl(file->fd, FIONREAD, &queued) == 0 && queued > 0) {
            stat->cbInQue = static_cast<DWORD>(queued);
        }
        queued = 0;
        if (ioctl(file->fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
            stat->cbOutQue = static_cast<DWORD>(queued);
        }
    }
    return 1;
}

// PURGE_RXCLEAR discards received input only, PURGE_TXCLEAR unsent output
// only. Nothing is ever pending in the background, so the abort flags have
// nothing to end.
BOOL QEL_WINAPI PurgeComm(HANDLE handle, DWORD flags) {
    Ref<File> file(handle, Kind::File);
    if (file && file->net != nullptr) return NetPurge(*file.get(), flags);
    if (!file || !isatty(file->fd)) return 0;
    bool ok = true;
    if (flags & PURGE_RXCLEAR) ok = tcflush(file->fd, TCIFLUSH) == 0 && ok;
    if (flags & PURGE_TXCLEAR) ok = tcflush(file->fd, TCOFLUSH) == 0 && ok;
    return ok ? 1 : 0;
}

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

}  // namespace qel_posix

DWORD QelLinePacketBytes(HANDLE) { return 0; }

DWORD QelLineDeliveryPeriod(HANDLE line) {
    Ref<File> file(line, Kind::File);
    if (file && file->net != nullptr) return kNetworkDeliveryPeriod;
    struct stat st;
    if (!file || fstat(file->fd, &st) != 0 || !S_ISCHR(st.st_mode)) return kCommonDeliveryPeriod;
    return DeliveryPeriodUnder("/sys", major(st.st_rdev), minor(st.st_rdev));
}
