// Lines across the network (net_line.h): the line handle's calls of the
// POSIX backend (kNetworkLine) in front of the network client
// (platform/net/net_client.h), which speaks the protocol on the POSIX
// socket service (socket_service.cpp). What is left here is the handle's
// side: the line's waits handed to the client, and the client's faults
// noted as the backend's failures.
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

BOOL NetRead(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    NetFault fault{};
    const DWORD wait = file.firstByteMs.load(std::memory_order_acquire);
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

BOOL NetGetSettings(File& file, QelLineSettings* held) {
    qel_net::NetGetSettings(file.net, held);
    return 1;
}

BOOL NetConfigure(File& file, const QelLineSettings& asked) {
    NetFault fault{};
    return qel_net::NetConfigure(file.net, asked, &fault) ? 1 : Failed(file, fault);
}

BOOL NetSetModem(File& file, QelModemLine which, int on) {
    NetFault fault{};
    return qel_net::NetSetModem(file.net, which, on != 0, &fault) ? 1 : Failed(file, fault);
}

BOOL NetSetBreak(File& file, int on) {
    NetFault fault{};
    return qel_net::NetSetBreak(file.net, on != 0, &fault) ? 1 : Failed(file, fault);
}

BOOL NetDiscardInput(File& file) {
    NetFault fault{};
    return qel_net::NetPurge(file.net, true, false, &fault) ? 1 : Failed(file, fault);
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

const LineCalls kNetworkLine = {NetRead,         NetWrite,       NetGetSettings,
                                NetConfigure,    NetSetModem,    NetSetBreak,
                                NetDiscardInput, NetAnswers,     NetDeliveryPeriod,
                                NetPacketBytes,  NetBytesLost,   NoRs485,
                                NoLowLatency,    NetExtras};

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
