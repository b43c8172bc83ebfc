// The socket service of the network line (platform/net/socket_service.h)
// over Winsock, loaded at run time (winsock.h) so that the DLL still
// imports kernel32 alone.
//
// Waits are select() over the connection and a wake socket of the
// connection's own: a UDP socket on the loopback address, connected to
// itself. QelSocketCancel and QelSocketStop set their flag and send it one
// byte, which ends every select that watches it at once; a waiter that
// wakes takes the flags first, then drains the wake socket. select is
// level-triggered and may run on two threads at once on one socket (the
// reader waiting to read, a writer waiting to write), which Winsock's event
// selection, one per socket, could not. Names are resolved in a thread of
// their own (getaddrinfo cannot be bounded), which a wait past the bound
// leaves to end by itself; whichever of the two ends last frees the lookup.
#include "platform/net/socket_service.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/win32/system_library.h"
#include "platform/win32/winsock.h"

QEL_KERNEL_API DWORD QEL_WINAPI GetLastError();
QEL_KERNEL_API void* QEL_WINAPI GetProcAddress(HANDLE module, LPCSTR name);
QEL_KERNEL_API BOOL QEL_WINAPI FreeLibrary(HANDLE module);
QEL_KERNEL_API BOOL QEL_WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HANDLE* module);
QEL_KERNEL_API void QEL_WINAPI FreeLibraryAndExitThread(HANDLE module, DWORD code);
QEL_KERNEL_API DWORD QEL_WINAPI FormatMessageA(DWORD flags, const void* source, DWORD id,
                                               DWORD language, char* buffer, DWORD size,
                                               void* arguments);

using qel_winsock::Api;
using qel_winsock::Socket;

struct QelSocket {
    const Api* ws;
    Socket s;
    // Readable while a cancel or a stop has been sent and not drained.
    Socket wake;
    // 1 while a QelSocketCancel is pending; a wait takes it.
    int cancel;
    // 1 for good once QelSocketStop was called.
    int stop;
    // 1 for good once QelSocketShutdown was called: the waits to read or to
    // write end at once, and the receive or send that follows tells.
    int shut;
};

namespace qel_winsock {
namespace {

enum LoadState { kNotLoaded, kLoading, kLoaded, kLoadFailed };

Api g_api;
int g_state = kNotLoaded;
DWORD g_loadError = 0;

const DWORD kProcNotFound = 127;
// Stores the entry point `name` in `slot`; false when the module lacks it.
template <typename Function>
bool Bind(HANDLE module, const char* name, Function* slot) {
    void* address = GetProcAddress(module, name);
    static_assert(sizeof address == sizeof *slot, "entry points are plain pointers");
    QelCopy(slot, &address, sizeof *slot);
    return address != nullptr;
}

bool BindAll(HANDLE ws2, Api* api) {
    return Bind(ws2, "WSAStartup", &api->WSAStartup) &&
           Bind(ws2, "WSAGetLastError", &api->WSAGetLastError) &&
           Bind(ws2, "socket", &api->socket) && Bind(ws2, "closesocket", &api->closesocket) &&
           Bind(ws2, "connect", &api->connect) && Bind(ws2, "bind", &api->bind) &&
           Bind(ws2, "getsockname", &api->getsockname) &&
           Bind(ws2, "ioctlsocket", &api->ioctlsocket) && Bind(ws2, "send", &api->send) &&
           Bind(ws2, "recv", &api->recv) && Bind(ws2, "setsockopt", &api->setsockopt) &&
           Bind(ws2, "getsockopt", &api->getsockopt) && Bind(ws2, "shutdown", &api->shutdown) &&
           Bind(ws2, "select", &api->select) && Bind(ws2, "getaddrinfo", &api->getaddrinfo) &&
           Bind(ws2, "freeaddrinfo", &api->freeaddrinfo) && Bind(ws2, "WSAIoctl", &api->WSAIoctl);
}

// Loads and starts Winsock 2.2: 0, or the error that stopped it. The
// library stays loaded for the life of the process.
DWORD LoadNow(Api* api) {
    HANDLE ws2 = QelLoadSystemLibrary("ws2_32.dll");
    if (ws2 == nullptr) return GetLastError();
    if (!BindAll(ws2, api)) return kProcNotFound;
    StartupData data;
    const int started = api->WSAStartup(0x0202, &data);
    return started == 0 ? 0 : static_cast<DWORD>(started);
}

}  // namespace

const Api* Load(DWORD* code) {
    for (;;) {
        const int state = __atomic_load_n(&g_state, __ATOMIC_ACQUIRE);
        if (state == kLoaded) return &g_api;
        if (state == kLoadFailed) {
            *code = g_loadError;
            return nullptr;
        }
        int expected = kNotLoaded;
        if (__atomic_compare_exchange_n(&g_state, &expected, kLoading, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            g_loadError = LoadNow(&g_api);
            __atomic_store_n(&g_state, g_loadError == 0 ? kLoaded : kLoadFailed,
                             __ATOMIC_RELEASE);
        } else if (expected == kLoading) {
            // Another thread loads it; that takes a few milliseconds.
            Sleep(1);
        }
    }
}

}  // namespace qel_winsock

namespace {

using namespace qel_winsock;

// The slices of the wait for the resolver's thread, so that a cancel or a
// stop is seen within one.
const DWORD kResolveSliceMs = 20;

// The end of a bounded wait on GetTickCount's clock, which wraps.
class Deadline {
public:
    explicit Deadline(DWORD ms) : start_(GetTickCount()), ms_(ms) {}
    DWORD Left() const {
        const DWORD passed = GetTickCount() - start_;
        return passed >= ms_ ? 0 : ms_ - passed;
    }
    bool Passed() const { return Left() == 0; }

private:
    DWORD start_;
    DWORD ms_;
};

QelSocketStatus Fail(QelSocketFault* fault, DWORD code, QelSocketStatus status = kQelSocketFailed) {
    if (fault != nullptr) {
        fault->code = code;
        QelSocketCodeText(code, fault->text, sizeof fault->text);
    }
    return status;
}

DWORD LastError(const QelSocket& s) { return static_cast<DWORD>(s.ws->WSAGetLastError()); }

bool Has(const SocketSet& set, Socket socket) {
    for (unsigned i = 0; i < set.count && i < 2; ++i) {
        if (set.sockets[i] == socket) return true;
    }
    return false;
}

void Wake(QelSocket& s) {
    const char one = 1;
    s.ws->send(s.wake, &one, 1, 0);
}

// Takes every byte the wake socket holds; a stop or a shutdown wakes the
// other waiters again, since this drain may have taken the byte that was
// theirs too.
void DrainWake(QelSocket& s) {
    char sink[16];
    while (s.ws->recv(s.wake, sink, sizeof sink, 0) > 0) {
    }
    if (QelAtomicLoad(&s.stop) || QelAtomicLoad(&s.shut)) Wake(s);
}

// What ends a wait besides its socket: a stop, a cancel (taken), or
// kQelSocketOk for neither.
QelSocketStatus Pending(QelSocket& s) {
    if (QelAtomicLoad(&s.stop)) return kQelSocketStopped;
    if (__atomic_exchange_n(&s.cancel, 0, __ATOMIC_ACQ_REL) != 0) return kQelSocketCancelled;
    return kQelSocketOk;
}

// One select over the wake socket and `socket` (kNoSocket: none) as `what`
// asks, up to `ms`: the count of sockets ready (0 for none, -1 when select
// failed), with the sets as select left them.
int Select(QelSocket& s, Socket socket, unsigned what, DWORD ms, SocketSet* readable,
           SocketSet* writable, SocketSet* failed) {
    *readable = SocketSet{1, {s.wake, 0}};
    *writable = SocketSet{0, {0, 0}};
    *failed = SocketSet{0, {0, 0}};
    if (socket != kNoSocket) {
        if (what & QEL_SOCKET_READABLE) readable->sockets[readable->count++] = socket;
        if (what & QEL_SOCKET_WRITABLE) writable->sockets[writable->count++] = socket;
        failed->sockets[failed->count++] = socket;
    }
    const TimeVal wait = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    return s.ws->select(0, readable, writable, failed, &wait);
}

// Waits up to the deadline until `socket` is ready as `what` asks:
// kQelSocketOk with *ready the QEL_SOCKET_ flags that hold (a failed
// socket counts as ready for both), or how the wait ended.
QelSocketStatus AwaitSocket(QelSocket& s, Socket socket, unsigned what, const Deadline& deadline,
                            unsigned* ready, QelSocketFault* fault) {
    for (;;) {
        const QelSocketStatus pending = Pending(s);
        if (pending != kQelSocketOk) return pending;
        SocketSet readable;
        SocketSet writable;
        SocketSet failed;
        const int n = Select(s, socket, what, deadline.Left(), &readable, &writable, &failed);
        if (n < 0) return Fail(fault, LastError(s));
        if (Has(readable, s.wake)) DrainWake(s);
        const QelSocketStatus woken = Pending(s);
        if (woken != kQelSocketOk) return woken;
        // Winsock's select does not always see a shutdown of its own side
        // (Wine's does not): the flag says it.
        const bool broken =
            Has(failed, socket) || (socket != kNoSocket && QelAtomicLoad(&s.shut));
        const unsigned found =
            ((Has(readable, socket) || broken) && (what & QEL_SOCKET_READABLE) ? QEL_SOCKET_READABLE
                                                                              : 0u) |
            ((Has(writable, socket) || broken) && (what & QEL_SOCKET_WRITABLE) ? QEL_SOCKET_WRITABLE
                                                                              : 0u);
        if (found != 0) {
            *ready = found;
            return kQelSocketOk;
        }
        if (n == 0 && deadline.Passed()) return kQelSocketTimedOut;
    }
}

// A name being resolved in a thread of its own. Two hold it, the thread and
// the caller that waits for it; the last to let go frees it. The thread
// holds the module whose code it runs too, so that a host that unloads the
// DLL while an abandoned lookup still runs unloads it only once the lookup
// has ended.
struct Lookup {
    const Api* ws;
    HANDLE module;
    int holders;
    int done;
    int error;
    AddrInfo hints;
    AddrInfo* found;
    char host[256];
    char port[8];
};

void LetGo(Lookup* lookup) {
    if (__atomic_sub_fetch(&lookup->holders, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (lookup->found != nullptr) lookup->ws->freeaddrinfo(lookup->found);
    QelFree(lookup);
}

unsigned long QEL_WINAPI ResolveInThread(void* parameter) {
    auto* lookup = static_cast<Lookup*>(parameter);
    lookup->error =
        lookup->ws->getaddrinfo(lookup->host, lookup->port, &lookup->hints, &lookup->found);
    QelAtomicStore(&lookup->done, 1);
    HANDLE module = lookup->module;
    LetGo(lookup);
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

// A hold on the module that holds this code, for the resolver's thread;
// null when the system gives none (the thread then holds nothing).
HANDLE HoldThisModule() {
    const DWORD kFromAddress = 0x4;
    HANDLE module = nullptr;
    const void* here = reinterpret_cast<const void*>(&ResolveInThread);
    if (!GetModuleHandleExA(kFromAddress, static_cast<LPCSTR>(here), &module)) return nullptr;
    return module;
}

Lookup* NewLookup(const QelSocket& s, const char* host, const char* port) {
    auto* lookup = static_cast<Lookup*>(QelAlloc(sizeof(Lookup)));
    if (lookup == nullptr) return nullptr;
    QelFill(lookup, 0, sizeof *lookup);
    lookup->ws = s.ws;
    lookup->holders = 2;
    lookup->hints.family = kAfUnspec;
    lookup->hints.socktype = kSockStream;
    lookup->hints.flags = kAiNumericServ | kAiAddrConfig;
    QelCopyText(lookup->host, sizeof lookup->host, host);
    QelCopyText(lookup->port, sizeof lookup->port, port);
    return lookup;
}

// Waits for the resolver's thread up to `ms` in slices, watching for a stop
// or a cancel: kQelSocketOk once it has answered.
QelSocketStatus AwaitLookup(QelSocket& s, HANDLE thread, const Lookup& lookup, DWORD ms) {
    const Deadline deadline(ms);
    while (!QelAtomicLoad(&lookup.done)) {
        const QelSocketStatus pending = Pending(s);
        if (pending != kQelSocketOk) return pending;
        const DWORD left = deadline.Left();
        if (left == 0) return kQelSocketResolveTimedOut;
        WaitForSingleObject(thread, left < kResolveSliceMs ? left : kResolveSliceMs);
    }
    return kQelSocketOk;
}

// The resolver's error as a fault of its own.
QelSocketStatus Unresolved(QelSocketFault* fault, int error) {
    return Fail(fault, static_cast<DWORD>(error), kQelSocketUnresolved);
}

// The addresses of `host`: an address in digits at once, a name through the
// resolver in a thread of its own, waited for up to the bound.
QelSocketStatus Resolve(QelSocket& s, const char* host, const char* port, DWORD ms,
                        AddrInfo** found, QelSocketFault* fault) {
    AddrInfo hints;
    QelFill(&hints, 0, sizeof hints);
    hints.family = kAfUnspec;
    hints.socktype = kSockStream;
    hints.flags = kAiNumericHost | kAiNumericServ;
    if (s.ws->getaddrinfo(host, port, &hints, found) == 0) return kQelSocketOk;
    Lookup* lookup = NewLookup(s, host, port);
    if (lookup == nullptr) return Unresolved(fault, static_cast<int>(kWsaNotEnoughMemory));
    lookup->module = HoldThisModule();
    HANDLE thread = CreateThread(nullptr, 0, ResolveInThread, lookup, 0, nullptr);
    if (thread == nullptr) {
        if (lookup->module != nullptr) FreeLibrary(lookup->module);
        QelFree(lookup);
        return Unresolved(fault, static_cast<int>(GetLastError()));
    }
    const QelSocketStatus waited = AwaitLookup(s, thread, *lookup, ms);
    CloseHandle(thread);
    QelSocketStatus status = waited;
    if (waited == kQelSocketOk && lookup->error != 0) {
        status = Unresolved(fault, lookup->error);
    } else if (waited == kQelSocketOk) {
        *found = lookup->found;
        lookup->found = nullptr;
    } else if (waited == kQelSocketResolveTimedOut) {
        Fail(fault, kWsaEtimedout, waited);
    } else {
        Fail(fault, kOperationAborted, waited);
    }
    LetGo(lookup);
    return status;
}

bool NoWaiting(const QelSocket& s, Socket socket) {
    unsigned long on = 1;
    return s.ws->ioctlsocket(socket, kFionbio, &on) == 0;
}

// A connect under way on `socket`, waited for until the deadline: its
// error (0 once connected), or the status of the stop or cancel that ended
// the wait in *interrupted.
DWORD AwaitConnect(QelSocket& s, Socket socket, const Deadline& deadline,
                   QelSocketStatus* interrupted) {
    unsigned ready = 0;
    const QelSocketStatus status =
        AwaitSocket(s, socket, QEL_SOCKET_WRITABLE, deadline, &ready, nullptr);
    if (status == kQelSocketTimedOut) return kWsaEtimedout;
    if (status == kQelSocketFailed) return LastError(s);
    if (status != kQelSocketOk) {
        *interrupted = status;
        return 0;
    }
    int error = 0;
    int length = sizeof error;
    if (s.ws->getsockopt(socket, kSolSocket, kSoError, reinterpret_cast<char*>(&error),
                         &length) != 0) {
        return LastError(s);
    }
    return static_cast<DWORD>(error);
}

// Connects to one of the addresses within the bound: the socket, or
// kNoSocket with the status and the fault.
Socket Connect(QelSocket& s, const AddrInfo* addresses, DWORD ms, QelSocketStatus* status,
               QelSocketFault* fault) {
    const Deadline deadline(ms);
    DWORD error = kWsaEtimedout;
    for (const AddrInfo* a = addresses; a != nullptr && !deadline.Passed(); a = a->next) {
        const Socket socket = s.ws->socket(a->family, a->socktype, a->protocol);
        if (socket == kNoSocket || !NoWaiting(s, socket)) {
            error = LastError(s);
            if (socket != kNoSocket) s.ws->closesocket(socket);
            continue;
        }
        error = s.ws->connect(socket, a->addr, static_cast<int>(a->addrlen)) == 0 ? 0
                                                                                 : LastError(s);
        QelSocketStatus interrupted = kQelSocketOk;
        if (error == kWsaEwouldblock || error == kWsaEinprogress) {
            error = AwaitConnect(s, socket, deadline, &interrupted);
        }
        if (interrupted != kQelSocketOk) {
            s.ws->closesocket(socket);
            *status = Fail(fault, kOperationAborted, interrupted);
            return kNoSocket;
        }
        if (error == 0) return socket;
        s.ws->closesocket(socket);
    }
    *status = Fail(fault, error, error == kWsaEtimedout ? kQelSocketTimedOut : kQelSocketFailed);
    return kNoSocket;
}

void SetOption(const QelSocket& s, int level, int name, DWORD value) {
    s.ws->setsockopt(s.s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Small writes go at once; keepalive as the tuning asks (its probe count
// where the system takes one); unacknowledged bytes end the connection
// after the bound, in whole seconds. Each option the system refuses is
// done without.
void Tune(const QelSocket& s, const QelSocketTuning* tuning) {
    SetOption(s, kProtoTcp, kTcpNoDelay, 1);
    if (tuning == nullptr) return;
    if (tuning->keepAliveIdleS > 0) {
        SetOption(s, kSolSocket, kSoKeepAlive, 1);
        KeepAliveTimes times = {1, tuning->keepAliveIdleS * 1000, tuning->keepAliveIntervalS * 1000};
        DWORD returned = 0;
        s.ws->WSAIoctl(s.s, kSioKeepAliveVals, &times, sizeof times, nullptr, 0, &returned,
                       nullptr, nullptr);
        SetOption(s, kProtoTcp, kTcpKeepCount, tuning->keepAliveProbes);
    }
    if (tuning->unacknowledgedMs > 0) {
        SetOption(s, kProtoTcp, kTcpMaxRt, (tuning->unacknowledgedMs + 999) / 1000);
    }
}

// The wake socket: UDP on the loopback address, connected to itself, with
// no waiting in its calls.
Socket WakeSocket(const QelSocket& s) {
    const Socket wake = s.ws->socket(kAfInet, kSockDgram, kProtoUdp);
    if (wake == kNoSocket) return kNoSocket;
    SockAddrIn at;
    QelFill(&at, 0, sizeof at);
    at.family = kAfInet;
    at.address[0] = 127;
    at.address[3] = 1;
    int length = sizeof at;
    auto* address = reinterpret_cast<SockAddr*>(&at);
    if (s.ws->bind(wake, address, sizeof at) != 0 ||
        s.ws->getsockname(wake, address, &length) != 0 ||
        s.ws->connect(wake, address, sizeof at) != 0 || !NoWaiting(s, wake)) {
        s.ws->closesocket(wake);
        return kNoSocket;
    }
    return wake;
}

struct Words {
    DWORD code;
    const char* text;
};

// The texts of the codes a network line meets most, short like the
// reasons around them.
const Words kWords[] = {
    {kWsaNotEnoughMemory, "Not enough memory"},
    {kInvalidData, "Invalid data"},
    {kOperationAborted, "Operation cancelled"},
    {kWsaEintr, "Interrupted call"},
    {kWsaEinval, "Invalid argument"},
    {kWsaEwouldblock, "Resource temporarily unavailable"},
    {kWsaEafnosupport, "Address family not supported"},
    {kWsaEaddrnotavail, "Cannot assign requested address"},
    {kWsaEnetdown, "Network is down"},
    {kWsaEnetunreach, "Network is unreachable"},
    {kWsaEconnaborted, "Connection aborted"},
    {kWsaEconnreset, "Connection reset by peer"},
    {kWsaEnobufs, "No buffer space available"},
    {kWsaEnotconn, "Socket is not connected"},
    {kWsaEshutdown, "Connection shut down"},
    {kWsaEtimedout, "Connection timed out"},
    {kWsaEconnrefused, "Connection refused"},
    {kWsaEhostunreach, "No route to host"},
    {kWsaSysNotReady, "Network subsystem is unavailable"},
    {kWsaNotInitialised, "Winsock is not started"},
    {kWsaHostNotFound, "No such host is known"},
    {kWsaTryAgain, "Temporary failure in name resolution"},
    {kWsaNoRecovery, "Non-recoverable failure in name resolution"},
    {kWsaNoData, "No address associated with the name"},
};

// The system's own text for `code`, without its closing full stop and line
// end; false when it has none.
bool SystemText(DWORD code, char* text, size_t size) {
    const DWORD kFromSystem = 0x1000;
    const DWORD kIgnoreInserts = 0x200;
    DWORD n = FormatMessageA(kFromSystem | kIgnoreInserts, nullptr, code, 0, text,
                             static_cast<DWORD>(size), nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' ||
                     text[n - 1] == '.')) {
        --n;
    }
    if (n == 0) return false;
    text[n] = '\0';
    return true;
}

}  // namespace

DWORD QelSocketCode(QelSocketCondition condition) {
    switch (condition) {
        case kQelConditionTimedOut: return kWsaEtimedout;
        case kQelConditionCancelled: return kOperationAborted;
        case kQelConditionReset: return kWsaEconnreset;
        case kQelConditionInvalid: return kWsaEinval;
        case kQelConditionProtocol: return kInvalidData;
        case kQelConditionNoMemory: return kWsaNotEnoughMemory;
    }
    return kWsaEinval;
}

void QelSocketCodeText(DWORD code, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    for (const Words& words : kWords) {
        if (words.code == code) {
            QelCopyText(text, size, words.text);
            return;
        }
    }
    if (SystemText(code, text, size)) return;
    char reversed[12];
    size_t digits = 0;
    DWORD rest = code;
    do {
        reversed[digits++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    char number[20] = "error ";
    for (size_t i = 0; i < digits; ++i) number[6 + i] = reversed[digits - 1 - i];
    number[6 + digits] = '\0';
    QelCopyText(text, size, number);
}

QelSocket* QelSocketCreate(QelSocketFault* fault) {
    DWORD code = 0;
    const Api* ws = Load(&code);
    if (ws == nullptr) {
        Fail(fault, code);
        return nullptr;
    }
    auto* s = static_cast<QelSocket*>(QelAlloc(sizeof(QelSocket)));
    if (s == nullptr) {
        Fail(fault, kWsaNotEnoughMemory);
        return nullptr;
    }
    *s = QelSocket{ws, kNoSocket, kNoSocket, 0, 0, 0};
    s->wake = WakeSocket(*s);
    if (s->wake == kNoSocket) {
        Fail(fault, LastError(*s));
        QelFree(s);
        return nullptr;
    }
    return s;
}

QelSocketStatus QelSocketConnect(QelSocket* s, const char* host, const char* port,
                                 DWORD resolveMs, DWORD connectMs, const QelSocketTuning* tuning,
                                 QelSocketFault* fault) {
    AddrInfo* addresses = nullptr;
    const QelSocketStatus resolved = Resolve(*s, host, port, resolveMs, &addresses, fault);
    if (resolved != kQelSocketOk) return resolved;
    QelSocketStatus status = kQelSocketOk;
    const Socket socket = Connect(*s, addresses, connectMs, &status, fault);
    s->ws->freeaddrinfo(addresses);
    if (socket == kNoSocket) return status;
    s->s = socket;
    Tune(*s, tuning);
    return kQelSocketOk;
}

QelSocketStatus QelSocketSend(QelSocket* s, const void* bytes, size_t length, size_t* sent,
                              QelSocketFault* fault) {
    *sent = 0;
    const int most = 1 << 30;
    const int n = length > static_cast<size_t>(most) ? most : static_cast<int>(length);
    const int put = s->ws->send(s->s, static_cast<const char*>(bytes), n, 0);
    if (put >= 0) {
        *sent = static_cast<size_t>(put);
        return kQelSocketOk;
    }
    const DWORD error = LastError(*s);
    if (error == kWsaEwouldblock || error == kWsaEintr) return kQelSocketOk;
    return Fail(fault, error);
}

QelSocketStatus QelSocketReceive(QelSocket* s, void* buffer, size_t room, size_t* got,
                                 QelSocketFault* fault) {
    *got = 0;
    if (room == 0) return kQelSocketOk;
    // As on POSIX, a connection shut down here reads as ended.
    if (QelAtomicLoad(&s->shut)) return kQelSocketClosedByPeer;
    const int most = 1 << 30;
    const int n = room > static_cast<size_t>(most) ? most : static_cast<int>(room);
    const int taken = s->ws->recv(s->s, static_cast<char*>(buffer), n, 0);
    if (taken == 0) return kQelSocketClosedByPeer;
    if (taken < 0) {
        const DWORD error = LastError(*s);
        if (error == kWsaEwouldblock || error == kWsaEintr) return kQelSocketOk;
        return Fail(fault, error);
    }
    *got = static_cast<size_t>(taken);
    return kQelSocketOk;
}

QelSocketStatus QelSocketWait(QelSocket* s, unsigned what, DWORD ms, unsigned* ready,
                              QelSocketFault* fault) {
    unsigned found = 0;
    const Deadline deadline(ms);
    const Socket socket = what != 0 ? s->s : kNoSocket;
    const QelSocketStatus status = AwaitSocket(*s, socket, what, deadline, &found, fault);
    if (ready != nullptr) *ready = status == kQelSocketOk ? found : 0;
    return status;
}

void QelSocketCancel(QelSocket* s) {
    QelAtomicStore(&s->cancel, 1);
    Wake(*s);
}

int QelSocketTakeCancel(QelSocket* s) {
    return __atomic_exchange_n(&s->cancel, 0, __ATOMIC_ACQ_REL) != 0 ? 1 : 0;
}

void QelSocketStop(QelSocket* s) {
    QelAtomicStore(&s->stop, 1);
    Wake(*s);
}

void QelSocketShutdown(QelSocket* s) {
    if (s->s == kNoSocket) return;
    s->ws->shutdown(s->s, kShutdownBoth);
    QelAtomicStore(&s->shut, 1);
    Wake(*s);
}

int QelSocketConnected(QelSocket* s) {
    if (s->s == kNoSocket) return 0;
    char peek = 0;
    const int got = s->ws->recv(s->s, &peek, 1, kMsgPeek);
    if (got > 0) return 1;
    if (got == 0) return 0;
    const DWORD error = LastError(*s);
    return error == kWsaEwouldblock || error == kWsaEintr ? 1 : 0;
}

// Winsock tells the bytes in flight only through per-connection statistics
// that older systems lack: not known.
long QelSocketUnacknowledged(QelSocket*) { return -1; }

long QelSocketReceivable(QelSocket* s) {
    unsigned long queued = 0;
    if (s->s == kNoSocket || s->ws->ioctlsocket(s->s, kFionread, &queued) != 0) return -1;
    return static_cast<long>(queued);
}

void QelSocketClose(QelSocket* s) {
    if (s == nullptr) return;
    if (s->s != kNoSocket) s->ws->closesocket(s->s);
    if (s->wake != kNoSocket) s->ws->closesocket(s->wake);
    QelFree(s);
}
