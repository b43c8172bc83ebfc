// Lines across the network (net_line.h): the line handle's calls of the
// POSIX backend (kNetworkLine) in front of the network client
// (platform/net/net_client.h), which speaks the protocol on the POSIX
// socket service (socket_service.cpp). What is left here is the handle's
// side: the DCB and the time-outs of the calls read into the client's terms,
// and the client's faults noted as the backend's failures.
#include "platform/posix/net_line.h"

#include <errno.h>
#include <string.h>

#include "qel_uart/qel_uart_ext.h"

#include "platform/net/net_path.h"
#include "platform/posix/failure.h"
#include "platform/posix/files.h"

namespace qel_posix {

using qel_net::NetClient;
using qel_net::NetFault;

bool IsNetworkPath(const std::string& path) { return qel_net::IsNetworkPath(path.c_str()); }

bool ParseNetworkPath(const std::string& path, NetworkAddress& address, std::string* fault) {
    qel_net::NetAddress read;
    const char* wrong = nullptr;
    const bool ok = qel_net::ParseNetworkPath(path.c_str(), read, &wrong);
    address.telnet = read.telnet;
    if (ok) {
        address.host = read.host;
        address.port = read.port;
    } else if (fault != nullptr) {
        *fault = wrong;
    }
    return ok;
}

namespace {

// Notes a fault of the client as the failure of the call, which fails.
BOOL Failed(File& file, const NetFault& fault) {
    if (fault.unsupported) return NotSupported(file, EOPNOTSUPP);
    NoteFailure(static_cast<int>(fault.code), fault.text);
    return 0;
}

// The DCB's settings that this line cannot carry: DSR flow, one half of
// hardware flow control without the other, XON/XOFF one way only, both kinds
// at once, and the driver's input replacements (as on a local line).
bool Unsupported(const DCB& dcb) {
    return dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fErrorChar || dcb.fNull ||
           dcb.fAbortOnError || dcb.fDtrControl > DTR_CONTROL_ENABLE ||
           dcb.fRtsControl > RTS_CONTROL_HANDSHAKE ||
           (dcb.fOutxCtsFlow != 0) != (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) ||
           (dcb.fOutX != dcb.fInX) || (dcb.fOutxCtsFlow && dcb.fOutX);
}

// A DCB in the line's own terms; false for one it cannot carry. The DCB's
// parity and stop bit codes are the settings' own (line.h).
bool SettingsOfDcb(const DCB& dcb, QelLineSettings* settings) {
    if (Unsupported(dcb) || dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS) return false;
    settings->rate = dcb.BaudRate;
    settings->dataBits = dcb.ByteSize;
    settings->parity = dcb.Parity;
    settings->stopBits = dcb.StopBits;
    settings->flow = dcb.fOutxCtsFlow ? QEL_FLOW_RTS_CTS
                     : dcb.fOutX      ? QEL_FLOW_XON_XOFF
                                      : QEL_FLOW_NONE;
    settings->dtr = dcb.fDtrControl == DTR_CONTROL_ENABLE ? 1 : 0;
    settings->rts = dcb.fRtsControl == RTS_CONTROL_ENABLE ? 1 : 0;
    return true;
}

// The DCB that tells the line's settings.
void DcbOfSettings(const QelLineSettings& s, DCB* dcb) {
    memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = s.rate;
    dcb->fBinary = 1;
    dcb->ByteSize = s.dataBits;
    dcb->Parity = s.parity;
    dcb->StopBits = s.stopBits;
    dcb->fDtrControl = s.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb->fRtsControl = s.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (s.flow == QEL_FLOW_RTS_CTS) {
        dcb->fOutxCtsFlow = 1;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    dcb->fOutX = s.flow == QEL_FLOW_XON_XOFF ? 1 : 0;
    dcb->fInX = dcb->fOutX;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
}

// The first-byte wait that the read time-outs give: interval and multiplier
// MAXDWORD and a constant between them; 0 (at once) for any other setting.
DWORD FirstByteWait(const COMMTIMEOUTS& t) {
    const bool waits = t.ReadIntervalTimeout == MAXDWORD &&
                       t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                       t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    return waits ? t.ReadTotalTimeoutConstant : 0;
}

BOOL NetRead(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    NetFault fault{};
    const DWORD wait = FirstByteWait(file.Timeouts());
    return qel_net::NetRead(file.net, buffer, bytesToRead, wait, bytesRead, &fault)
               ? 1
               : Failed(file, fault);
}

BOOL NetWrite(File& file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    NetFault fault{};
    return qel_net::NetWrite(file.net, buffer, bytesToWrite, bytesWritten, &fault)
               ? 1
               : Failed(file, fault);
}

BOOL NetGetState(File& file, DCB* dcb) {
    QelLineSettings settings{};
    qel_net::NetGetSettings(file.net, &settings);
    DcbOfSettings(settings, dcb);
    return 1;
}

BOOL NetSetState(File& file, const DCB* dcb) {
    QelLineSettings settings{};
    if (!SettingsOfDcb(*dcb, &settings)) {
        NoteFailure(EINVAL, "");
        return 0;
    }
    NetFault fault{};
    return qel_net::NetConfigure(file.net, settings, &fault) ? 1 : Failed(file, fault);
}

BOOL NetEscape(File& file, DWORD function) {
    NetFault fault{};
    bool ok = false;
    switch (function) {
        case SETDTR:
        case CLRDTR:
            ok = qel_net::NetSetModem(file.net, kQelDtr, function == SETDTR, &fault);
            break;
        case SETRTS:
        case CLRRTS:
            ok = qel_net::NetSetModem(file.net, kQelRts, function == SETRTS, &fault);
            break;
        case SETBREAK:
        case CLRBREAK:
            ok = qel_net::NetSetBreak(file.net, function == SETBREAK, &fault);
            break;
        default:
            return NotSupported(file, EINVAL);
    }
    return ok ? 1 : Failed(file, fault);
}

BOOL NetPurge(File& file, DWORD flags) {
    NetFault fault{};
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    return qel_net::NetPurge(file.net, input, output, &fault) ? 1 : Failed(file, fault);
}

BOOL NetClearError(File& file, DWORD* errors, COMSTAT* stat) {
    if (errors != nullptr) *errors = 0;
    if (stat == nullptr) return 1;
    *stat = COMSTAT{};
    DWORD in = 0;
    DWORD out = 0;
    qel_net::NetQueues(file.net, &in, &out);
    stat->cbInQue = in;
    stat->cbOutQue = out;
    return 1;
}

// A line across the network takes calls until it is closed; a hung-up one
// fails them itself.
bool NetAnswers(File&) { return true; }

DWORD NetDeliveryPeriod(File&) { return kNetworkDeliveryPeriod; }

// A network line's bytes come as the server sends them, and whatever the
// adapter behind the server gathers is counted in the line's delivery
// period.
DWORD NetPacketBytes(File&) { return 0; }

DWORD NetBytesLost(File& file) { return qel_net::NetBytesLost(file.net); }

// A server's line shows DTR and RTS as the server confirmed them (or as
// asked); it has neither RS-485 nor a low-latency mode to ask for.
void NetExtras(File& file, QelLineExtras* held) {
    NoExtras(file, held);
    held->modemLines = qel_net::NetIsTelnet(file.net) ? 1 : 0;
}

}  // namespace

const LineCalls kNetworkLine = {NetRead,       NetWrite,          NetGetState,
                                NetSetState,   NetEscape,         NetPurge,
                                NetClearError, NetAnswers,        NetDeliveryPeriod,
                                NetPacketBytes, NetBytesLost,     NoRs485,
                                NoLowLatency,  NetExtras};

bool OpenNetworkLine(File& file, const std::string& path) {
    NetFault fault{};
    NetClient* line = qel_net::NetCreate(path.c_str(), &fault);
    if (line == nullptr) {
        NoteFailure(static_cast<int>(fault.code), fault.text);
        return false;
    }
    // The file owns the line from here: a failed open deletes both.
    file.net = line;
    file.calls = &kNetworkLine;
    if (qel_net::NetConnect(line, &fault)) return true;
    NoteFailure(static_cast<int>(fault.code), fault.text);
    return false;
}

void StopNetLine(NetClient* line) { qel_net::NetStop(line); }

void DeleteNetLine(NetClient* line) { qel_net::NetClose(line); }

}  // namespace qel_posix
