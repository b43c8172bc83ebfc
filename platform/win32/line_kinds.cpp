// The line interface (platform/line.h) in the Windows builds: a COM port
// through kernel32 (com_line.cpp) or a line across the network
// (net_line.cpp). The open decides the kind from the path, once: a network
// path (qel_net::IsNetworkPath) opens a network line, any other a COM port.
// Every later call finds the kind from the handle's value alone (a network
// line's handle is one net_line.cpp hands out, never a kernel32 handle) and
// goes to that kind's call.
#define QEL_LINE_KINDS
#include "platform/win32/com_line.h"

#include "platform/line.h"
#include "platform/net/net_client.h"
#include "platform/net/net_path.h"
#include "platform/reader_wait.h"
#include "platform/win32/net_line.h"

namespace {

// The longest first-byte wait of one read on a network line: a cancel of
// the line ends it at once, so its length costs nothing but the delay
// before a host's switch back to polling takes effect.
const DWORD kNetLongestInputWait = 60000;

bool IsNetworkPath(const char* path) { return path != nullptr && qel_net::IsNetworkPath(path); }

}  // namespace

HANDLE QelLineOpen(const char* path) {
    return IsNetworkPath(path) ? QelNetLineOpen(path) : QelComLineOpen(path);
}

// A network line is the same line whichever reader it is opened for.
HANDLE QelLineOpenForReader(const char* path, int readerWaits) {
    return IsNetworkPath(path) ? QelNetLineOpen(path) : QelComLineOpenForReader(path, readerWaits);
}

DWORD QelLineLongestInputWait(HANDLE line) {
    return QelIsNetLineHandle(line) ? kNetLongestInputWait : QelComLineLongestInputWait(line);
}

BOOL QelLineClose(HANDLE line) {
    return QelIsNetLineHandle(line) ? QelNetLineClose(line) : QelComLineClose(line);
}

BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    return QelIsNetLineHandle(line) ? QelNetLineRead(line, buffer, size, got)
                                    : QelComLineRead(line, buffer, size, got);
}

BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    return QelIsNetLineHandle(line) ? QelNetLineWrite(line, bytes, count, written)
                                    : QelComLineWrite(line, bytes, count, written);
}

BOOL QelLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs) {
    return QelIsNetLineHandle(line) ? QelNetLineSetWaits(line, firstByteMs, writeMs)
                                    : QelComLineSetWaits(line, firstByteMs, writeMs);
}

// A network line's waits are Winsock's, which no CancelSynchronousIo of the
// thread reaches: the line's own cancel ends them. A thread that opens a
// network line has no handle of it yet (a reader that connects again):
// the open's cancel by its thread ends that.
BOOL QelLineCancel(HANDLE line, HANDLE thread) {
    if (QelIsNetLineHandle(line)) return QelNetLineCancel(line);
    const BOOL com = QelComLineCancel(line, thread);
    const BOOL opening = QelNetLineCancelOpen(thread);
    return com || opening ? 1 : 0;
}

BOOL QelLineGetSettings(HANDLE line, QelLineSettings* held) {
    return QelIsNetLineHandle(line) ? QelNetLineGetSettings(line, held)
                                    : QelComLineGetSettings(line, held);
}

BOOL QelLineConfigure(HANDLE line, const QelLineSettings* asked) {
    return QelIsNetLineHandle(line) ? QelNetLineConfigure(line, asked)
                                    : QelComLineConfigure(line, asked);
}

BOOL QelLineSetModem(HANDLE line, QelModemLine which, int on) {
    return QelIsNetLineHandle(line) ? QelNetLineSetModem(line, which, on)
                                    : QelComLineSetModem(line, which, on);
}

BOOL QelLineSetBreak(HANDLE line, int on) {
    return QelIsNetLineHandle(line) ? QelNetLineSetBreak(line, on) : QelComLineSetBreak(line, on);
}

BOOL QelLineDiscardInput(HANDLE line) {
    return QelIsNetLineHandle(line) ? QelNetLineDiscardInput(line) : QelComLineDiscardInput(line);
}

BOOL QelLineClearErrors(HANDLE line) {
    return QelIsNetLineHandle(line) ? QelNetLineClearErrors(line) : QelComLineClearErrors(line);
}

BOOL QelLineAnswers(HANDLE line) {
    return QelIsNetLineHandle(line) ? QelNetLineAnswers(line) : QelComLineAnswers(line);
}

DWORD QelLineDeliveryPeriod(HANDLE line) {
    return QelIsNetLineHandle(line) ? qel_net::kNetworkDeliveryPeriod
                                    : QelComLineDeliveryPeriod(line);
}

// A network line's bytes come as the server sends them.
DWORD QelLinePacketBytes(HANDLE line) {
    return QelIsNetLineHandle(line) ? 0 : QelComLinePacketBytes(line);
}

DWORD QelLineBytesLost(HANDLE line) {
    return QelIsNetLineHandle(line) ? QelNetLineBytesLost(line) : QelComLineBytesLost(line);
}
