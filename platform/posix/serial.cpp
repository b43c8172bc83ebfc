// The serial side of line handles: settings, time-outs, modem lines, purge.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "files.h"
#include "kernel.h"

using namespace qel_posix;

BOOL QEL_WINAPI GetCommState(HANDLE handle, DCB* dcb) {
    Ref<File> file(handle, Kind::File);
    if (!file || dcb == nullptr || !isatty(file->fd)) return 0;
    return 1;
}

BOOL QEL_WINAPI SetCommState(HANDLE handle, DCB* dcb) {
    Ref<File> file(handle, Kind::File);
    if (!file || dcb == nullptr || !isatty(file->fd)) return 0;
    termios tio;
    if (tcgetattr(file->fd, &tio) != 0) return 0;
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | CLOCAL;
    return tcsetattr(file->fd, TCSANOW, &tio) == 0 ? 1 : 0;
}

BOOL QEL_WINAPI SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    Ref<File> file(handle, Kind::File);
    if (!file || timeouts == nullptr || !isatty(file->fd)) return 0;
    file->timeouts = *timeouts;
    return 1;
}

BOOL QEL_WINAPI EscapeCommFunction(HANDLE handle, DWORD function) {
    Ref<File> file(handle, Kind::File);
    if (!file) return 0;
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

BOOL QEL_WINAPI ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat) {
    Ref<File> file(handle, Kind::File);
    if (errors != nullptr) *errors = 0;
    if (stat != nullptr) *stat = COMSTAT{};
    if (!file || !isatty(file->fd)) return 0;
    return 1;
}

BOOL QEL_WINAPI PurgeComm(HANDLE handle, DWORD flags) {
    Ref<File> file(handle, Kind::File);
    if (!file || !isatty(file->fd)) return 0;
    bool ok = true;
    if (flags & PURGE_RXCLEAR) ok = tcflush(file->fd, TCIFLUSH) == 0 && ok;
    if (flags & PURGE_TXCLEAR) ok = tcflush(file->fd, TCOFLUSH) == 0 && ok;
    return ok ? 1 : 0;
}
