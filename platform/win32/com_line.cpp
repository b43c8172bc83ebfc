// The line interface over kernel32's communications calls: a COM port
// opened with CreateFileA, set through its DCB, read and written with the
// waits of its COMMTIMEOUTS.
//
// The DLL runs on it; the unit tests link it over the scripted fake, which
// records every kernel32 call it makes.
//
// A line opened for a reader that waits for input is opened with overlapped
// I/O where the build has it (overlapped_line.h: the Windows builds and the
// fake, which defines QEL_LINE_OVERLAPPED); every other line is opened, read
// and written synchronously, as a host that uses the handle itself expects.
#include "platform/line.h"
// In the Windows builds these calls are the COM port kind behind line_kinds.cpp.
#include "platform/win32/com_line.h"

#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/reader_wait.h"
#include "platform/win32/comm.h"

#if defined(_WIN32) || defined(QEL_LINE_OVERLAPPED)
#include "platform/win32/overlapped_line.h"
#define QEL_COM_OVERLAPPED 1
#else
#define QEL_COM_OVERLAPPED 0
#endif

namespace {

// The XON and XOFF thresholds a DCB carries, in bytes of the driver's
// receive buffer: XON once fewer than 2048 bytes wait, XOFF once fewer than
// 512 are free; values drivers take without complaint, passed whether or
// not XON/XOFF is on.
const WORD kXonLimit = 2048;
const WORD kXoffLimit = 512;
const char kXon = 0x11;
const char kXoff = 0x13;

void DcbOf(const QelLineSettings& asked, DCB* dcb) {
    QelFill(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = asked.rate;
    dcb->fBinary = 1;
    dcb->fParity = 0;  // parity is sent as set but never checked on input
    dcb->fDtrControl = asked.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb->fRtsControl = asked.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (asked.flow == QEL_FLOW_RTS_CTS) {
        dcb->fOutxCtsFlow = 1;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (asked.flow == QEL_FLOW_XON_XOFF) {
        dcb->fOutX = 1;
        dcb->fInX = 1;
    }
    dcb->XonLim = kXonLimit;
    dcb->XoffLim = kXoffLimit;
    dcb->ByteSize = asked.dataBits;
    dcb->Parity = asked.parity;
    dcb->StopBits = asked.stopBits;
    dcb->XonChar = kXon;
    dcb->XoffChar = kXoff;
}

BYTE FlowOf(const DCB& dcb) {
    if (dcb.fOutxCtsFlow) return QEL_FLOW_RTS_CTS;
    return dcb.fOutX || dcb.fInX ? QEL_FLOW_XON_XOFF : QEL_FLOW_NONE;
}

}  // namespace

HANDLE QelLineOpen(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

#if QEL_COM_OVERLAPPED

// A handle opened overlapped takes no call without an OVERLAPPED record (Wine
// refuses one, Windows may report it complete before it is): a line is opened
// so only for an object whose reader waits for input as it opens, which a
// host that reads or writes m_hPort itself never asks for. Such a line's
// reads and writes run side by side, and a cancel ends its wait however long.
HANDLE QelLineOpenForReader(const char* path, int readerWaits) {
    HANDLE line = INVALID_HANDLE_VALUE;
    if (readerWaits && QelOverlappedLinesAllowed() && QelOverlappedOpen(path, &line)) return line;
    return QelLineOpen(path);
}

DWORD QelLineLongestInputWait(HANDLE line) {
    return QelOverlappedIs(line) ? kQelOverlappedLongestWait : QelLongestInputWait();
}

BOOL QelLineClose(HANDLE line) {
    const int closed = QelOverlappedClose(line);
    return closed >= 0 ? closed : CloseHandle(line);
}

BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    const int read = QelOverlappedRead(line, buffer, size, got);
    return read >= 0 ? read : ReadFile(line, buffer, size, got, nullptr);
}

BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    const int wrote = QelOverlappedWrite(line, bytes, count, written);
    return wrote >= 0 ? wrote : WriteFile(line, bytes, count, written, nullptr);
}

#else

// A waiting reader's line is opened and waited on as any other.
HANDLE QelLineOpenForReader(const char* path, int) { return QelLineOpen(path); }

DWORD QelLineLongestInputWait(HANDLE) { return QelLongestInputWait(); }

BOOL QelLineClose(HANDLE line) { return CloseHandle(line); }

BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    return ReadFile(line, buffer, size, got, nullptr);
}

BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    return WriteFile(line, bytes, count, written, nullptr);
}

#endif

BOOL QelLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs) {
#if QEL_COM_OVERLAPPED
    const int set = QelOverlappedSetWaits(line, firstByteMs, writeMs);
    if (set >= 0) return set;
#endif
    COMMTIMEOUTS timeouts;
    // A read returns at once with what has arrived; when nothing has, it
    // returns as soon as a byte comes, or with nothing after the wait.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = firstByteMs == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = firstByteMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    return SetCommTimeouts(line, &timeouts);
}

BOOL QelLineCancel(HANDLE line, HANDLE thread) {
#if QEL_COM_OVERLAPPED
    // A thread waits on an overlapped line in a wait of its own, which no
    // cancel of synchronous I/O reaches.
    const int ended = QelOverlappedCancel(line, thread);
    if (ended >= 0) return ended;
#else
    (void)line;
#endif
    return CancelSynchronousIo(thread);
}

BOOL QelLineGetSettings(HANDLE line, QelLineSettings* held) {
    DCB dcb;
    QelFill(&dcb, 0, sizeof dcb);
    QelFill(held, 0, sizeof *held);
    if (!GetCommState(line, &dcb)) return 0;
    held->rate = dcb.BaudRate;
    held->dataBits = dcb.ByteSize;
    held->parity = dcb.Parity;
    held->stopBits = dcb.StopBits;
    held->flow = FlowOf(dcb);
    held->dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE ? 1 : 0;
    held->rts = dcb.fRtsControl != RTS_CONTROL_DISABLE ? 1 : 0;
    return 1;
}

BOOL QelLineConfigure(HANDLE line, const QelLineSettings* asked) {
    DCB dcb;
    DcbOf(*asked, &dcb);
    return SetCommState(line, &dcb);
}

BOOL QelLineSetModem(HANDLE line, QelModemLine which, int on) {
    if (which == kQelDtr) return EscapeCommFunction(line, on ? SETDTR : CLRDTR);
    return EscapeCommFunction(line, on ? SETRTS : CLRRTS);
}

BOOL QelLineSetBreak(HANDLE line, int on) {
    return EscapeCommFunction(line, on ? SETBREAK : CLRBREAK);
}

BOOL QelLineDiscardInput(HANDLE line) { return PurgeComm(line, PURGE_RXCLEAR); }

BOOL QelLineClearErrors(HANDLE line) {
    DWORD errors = 0;
    COMSTAT stat;
    return ClearCommError(line, &errors, &stat);
}

BOOL QelLineAnswers(HANDLE line) {
#if QEL_COM_OVERLAPPED
    const int answers = QelOverlappedAnswers(line);
    if (answers >= 0) return answers;
#endif
    // A read of no bytes takes nothing and fails only once the device has
    // gone.
    unsigned char none = 0;
    DWORD count = 0;
    return ReadFile(line, &none, 0, &count, nullptr);
}
