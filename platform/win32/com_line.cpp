// The line interface over kernel32's communications calls: a COM port
// opened with CreateFileA, set through its DCB, read and written with the
// waits of its COMMTIMEOUTS.
//
// The DLL runs on it; the unit tests link it over the scripted fake, which
// records every kernel32 call it makes.
#include "platform/line.h"
// In the Windows builds these calls are the COM port kind behind line_kinds.cpp.
#include "platform/win32/com_line.h"

#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/win32/comm.h"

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

BOOL QelLineClose(HANDLE line) { return CloseHandle(line); }

BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    return ReadFile(line, buffer, size, got, nullptr);
}

BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    return WriteFile(line, bytes, count, written, nullptr);
}

BOOL QelLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs) {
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

BOOL QelLineCancel(HANDLE, HANDLE thread) { return CancelSynchronousIo(thread); }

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
    // A read of no bytes takes nothing and fails only once the device has
    // gone.
    unsigned char none = 0;
    DWORD count = 0;
    return ReadFile(line, &none, 0, &count, nullptr);
}
