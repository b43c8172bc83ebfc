// Lines across the network (net_line.h).
//
// One TCP connection per line. Whoever reads the socket "pumps" it: the
// reader thread in ReadFile, or a settings call, a purge or the open waiting
// for the server's answer when no read is running. The pump takes the
// server's commands out of the stream, answers its negotiations and records
// its answers; data it reads for a caller other than ReadFile waits in a
// buffer of the line for the next read. Writes of data and of commands go
// out under one lock, so that a command never lands inside a doubled 0xFF.
#include "platform/posix/net_line.h"

#include "platform/win32/comm.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

#include "qel_uart/qel_uart_ext.h"

#include "platform/net/telnet.h"
#include "platform/posix/clock.h"
#include "platform/posix/failure.h"
#include "platform/posix/files.h"
#include "platform/posix/handles.h"

namespace qel_posix {
namespace {

using namespace qel_net;

// Bounds, in milliseconds, on the clock.
const long long kResolveMs = 2000;    // a host name to its addresses
const long long kConnectMs = 2000;    // the TCP connection, over every address tried
const long long kNegotiateMs = 2000;  // the server's agreement to the serial port option
const long long kAnswerMs = 1000;     // the server's answers to a setting or a purge
// The slices of the wait for the resolver, so that a cancel is seen within
// one.
const long long kResolveSliceMs = 20;
// A write that no byte leaves for this long ends with the bytes written so
// far, as a write into a line that does not drain does.
const long long kWriteStallMs = 100;
// The bytes written but not yet acknowledged by the server that a write of
// data may leave queued in the socket; past it the write waits for the
// server's acknowledgements as a write into a local line waits for the line,
// and ends with the bytes written so far after kWriteStallMs without
// progress. Without it the kernel's buffers (megabytes, as they grow) take
// every write of a server that reads nothing, and the host never learns. A
// server that takes the bytes keeps the queue far below 16 KiB (eight of the
// longest frames, doubled 0xFF and all): on a LAN each segment is
// acknowledged within a millisecond, and across a 100 ms round trip 16 KiB
// still carries 160 KB/s, more than the fastest serial line.
const long kSendQueueMax = 16 * 1024;
// A send queue that the server has acknowledged nothing of for this long
// while the host writes is a hang-up: the server stopped reading, whatever
// the buffers' sizes (TCP's own time-out counts only while the server's
// window is open).
const long long kDrainMs = 20000;
// How often a write waiting for acknowledgements looks at the queue again:
// the kernel tells no one when they come.
const int kQueueSliceMs = 2;
// The longest slice of a wait in which a caller other than ReadFile reads the
// socket, so that a read that wants the socket back gets it soon.
const int kPumpSliceMs = 10;
// Data read while no ReadFile ran (an open, a setting or a purge waiting
// for the server's answers), kept for the next read up to this bound; past
// it the oldest bytes are dropped and counted. The socket is read on all the
// same, since the answers the call waits for may come behind the data. The
// newest bytes are kept, as they are the ones the reader's frames go on
// from. 64 KiB is over a second of a line at 460800 bit/s, more than any
// wait for the server's answers takes, while a line that floods its host
// before the reader runs costs no more memory than this.
const size_t kPendingMax = 64 * 1024;
// How long the open watches a new connection before it counts as open. A
// server that takes no more clients on a port (ser2net when another client
// holds it) accepts and hangs up at once, perhaps with a line of text: its
// close comes one round trip after the connection, well under 100 ms on a
// LAN and across most of the wide area. An open the server ends within this
// time fails, so that a reconnecting reader backs off from such a server as
// from one that refuses the connection, instead of connecting again at once
// each time; a connection that lasts longer hangs up as any line does.
const long long kSettleMs = 100;
// The keepalive of an idle connection: the first probe after 10 s of
// silence, then one every 5 s, and three unanswered end it: a server that
// vanished without a word (switched off, a cable pulled) is noticed within
// about 25 s of the last byte instead of never.
const int kKeepAliveIdleS = 10;
const int kKeepAliveIntervalS = 5;
const int kKeepAliveProbes = 3;
// A purge of a plain TCP line drops what the socket holds now: at most this
// many reads of a 4 KiB buffer (1 MiB), so a server that floods without end
// cannot hold the purge.
const int kPurgeReads = 256;
// The buffer of one read of the socket.
const size_t kSocketReadBytes = 4096;

// The hang-up error of a line whose server took none of the host's bytes
// for the drain bound.
const int kUndrained = -1;

// "HOST:PORT" of an address, as the reasons of failures name it.
std::string ServerName(const NetworkAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
}

// The errno value that stands for a resolver's error.
int ResolverErrno(int error) {
    switch (error) {
        case EAI_SYSTEM: return errno;
        case EAI_AGAIN: return EAGAIN;
        case EAI_MEMORY: return ENOMEM;
        default: return ENOENT;
    }
}

// What a server's SET-CONTROL answer speaks for.
enum ControlKind { kFlow, kDtr, kRts, kOtherControl, kControlKinds };

ControlKind KindOfControl(uint32_t value) {
    if (value <= 3 || (value >= 13 && value <= 19)) return kFlow;
    if (value >= 7 && value <= 9) return kDtr;
    if (value >= 10 && value <= 12) return kRts;
    return kOtherControl;
}

// The settings as the server last confirmed them (0: not known yet), and
// the answers still owed for the requests sent.
struct Confirmed {
    uint32_t baud = 0;
    uint8_t dataSize = 0;
    uint8_t parity = 0;
    uint8_t stopSize = 0;
    uint8_t flow = 0;
    uint8_t dtr = 0;  // kControlDtrOn or kControlDtrOff, as confirmed or else as asked
    uint8_t rts = 0;
    uint8_t modemState = 0;
    uint8_t lineState = 0;
    int owed[kPurgeData + 1] = {};   // answers owed, by command
    int owedControl[kControlKinds] = {};
};

// A name resolution that ran past its bound and could not be cancelled: the
// resolver still writes into it, so it is kept until it has finished and
// freed then, at the next resolution (or never, when the process ends first).
struct Lookup {
    gaicb request{};
    addrinfo hints{};
    std::string host;
    std::string port;
};

std::mutex g_orphansLock;
std::list<Lookup*>& Orphans() {
    static auto* orphans = new std::list<Lookup*>();
    return *orphans;
}

void FreeLookup(Lookup* lookup) {
    if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
    delete lookup;
}

void ReapOrphans() {
    std::lock_guard<std::mutex> lock(g_orphansLock);
    for (auto it = Orphans().begin(); it != Orphans().end();) {
        if (gai_error(&(*it)->request) != EAI_INPROGRESS) {
            FreeLookup(*it);
            it = Orphans().erase(it);
        } else {
            ++it;
        }
    }
}

bool Cancelled(int cancel) {
    if (cancel < 0) return false;
    pollfd fd{cancel, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) && TakeCancel(cancel);
}

// The addresses of `host`, looked up once: an address in digits at once, a
// name through the resolver in the background, waited for up to the bound.
// Waits up to the bound for a lookup under way: its state (0 when it found
// the addresses, EAI_INPROGRESS when the bound ran out or a cancel came,
// which *cancelled tells).
int AwaitLookup(Lookup& lookup, int cancel, bool* cancelled) {
    const Deadline deadline(kResolveMs);
    int state = EAI_INPROGRESS;
    while ((state = gai_error(&lookup.request)) == EAI_INPROGRESS) {
        if (deadline.Passed()) break;
        *cancelled = Cancelled(cancel);
        if (*cancelled) break;
        // Slices, so that a cancel is seen within one.
        const long long slice = deadline.Slice(kResolveSliceMs);
        timespec wait{0, static_cast<long>(slice) * 1000000L};
        const gaicb* waitFor[1] = {&lookup.request};
        gai_suspend(waitFor, 1, &wait);
    }
    return state;
}

// Ends a lookup that found nothing, with the reason noted: one still under
// way that cannot be cancelled is left to end by itself (ReapOrphans).
void AbandonLookup(Lookup* lookup, int state, bool cancelled, const std::string& host) {
    if (state == EAI_INPROGRESS) {
        NoteFailure(cancelled ? ECANCELED : ETIMEDOUT,
                    cancelled ? "the open was cancelled"
                              : "cannot resolve " + host + ": no answer within " +
                                    std::to_string(kResolveMs / 1000) + " s");
    } else {
        NoteFailure(ResolverErrno(state), "cannot resolve " + host + " (" + gai_strerror(state) + ")");
    }
    if (state == EAI_INPROGRESS && gai_cancel(&lookup->request) != EAI_CANCELED &&
        gai_error(&lookup->request) == EAI_INPROGRESS) {
        std::lock_guard<std::mutex> lock(g_orphansLock);
        Orphans().push_back(lookup);
        return;
    }
    FreeLookup(lookup);
}

addrinfo* Resolve(const NetworkAddress& address, int cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) == 0) {
        return found;
    }
    ReapOrphans();
    auto* lookup = new (std::nothrow) Lookup();
    if (lookup == nullptr) {
        NoteFailure(ENOMEM, "cannot resolve " + address.host + " (" + SystemText(ENOMEM) + ")");
        return nullptr;
    }
    lookup->host = address.host;
    lookup->port = address.port;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    if (const int error = getaddrinfo_a(GAI_NOWAIT, list, 1, &none); error != 0) {
        delete lookup;
        NoteFailure(ResolverErrno(error), "cannot resolve " + address.host + " (" +
                                              gai_strerror(error) + ")");
        return nullptr;
    }
    bool cancelled = false;
    const int state = AwaitLookup(*lookup, cancel, &cancelled);
    if (state != 0) {
        AbandonLookup(lookup, state, cancelled, address.host);
        return nullptr;
    }
    found = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
    delete lookup;
    return found;
}

// Connects to one of the addresses within the bound; the socket, or -1
// with the reason noted.
int Connect(addrinfo* addresses, const std::string& server, int cancel) {
    const Deadline deadline(kConnectMs);
    int error = ETIMEDOUT;
    for (addrinfo* a = addresses; a != nullptr && !deadline.Passed(); a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        while (error == EINPROGRESS) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
            const int ready = poll(fds, cancel >= 0 ? 2 : 1, deadline.PollLeft());
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0 && cancel >= 0 && (fds[1].revents & POLLIN) && TakeCancel(cancel)) {
                close(fd);
                NoteFailure(ECANCELED, "the open was cancelled");
                return -1;
            }
            error = ETIMEDOUT;  // the bound ran out, or poll failed
            socklen_t length = sizeof error;
            if (ready > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error == 0) return fd;
        close(fd);
    }
    NoteFailure(error, error == ETIMEDOUT
                           ? "no server answers at " + server + " within " +
                                 std::to_string(kConnectMs / 1000) + " s"
                           : "no server answers at " + server + " (" + SystemText(error) + ")");
    return -1;
}

// Sends frames as soon as they are written, and notices a server that has
// gone without a word (a machine switched off, a cable pulled) in about half
// a minute instead of never; bytes the server leaves unacknowledged while
// its window is open end the connection after 20 s too (a window it keeps
// shut is the send queue's drain bound's to notice).
void TuneSocket(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = kKeepAliveIdleS;
    int interval = kKeepAliveIntervalS;
    int count = kKeepAliveProbes;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    unsigned int unacknowledged = static_cast<unsigned int>(kDrainMs);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

}  // namespace

struct NetLine final : TelnetListener {
    explicit NetLine(bool isTelnet) : telnet(isTelnet) { TelnetReset(decoder); }

    void OnNegotiation(uint8_t command, uint8_t option) override {
        uint8_t reply[3];
        std::lock_guard<std::mutex> lock(stateLock);
        const size_t n = TelnetAnswer(options, command, option, reply);
        if (n > 0) replies.append(reinterpret_cast<const char*>(reply), n);
        changed.notify_all();
    }

    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length,
                          bool truncated) override {
        ComPortAnswer answer{};
        if (option != kOptComPort || !ParseComPortAnswer(payload, length, truncated, answer)) {
            return;
        }
        std::lock_guard<std::mutex> lock(stateLock);
        Confirmed& c = confirmed;
        switch (answer.command) {
            case kSetBaudrate:
                c.baud = answer.value;
                break;
            case kSetDatasize:
                c.dataSize = static_cast<uint8_t>(answer.value);
                break;
            case kSetParity:
                c.parity = static_cast<uint8_t>(answer.value);
                break;
            case kSetStopsize:
                c.stopSize = static_cast<uint8_t>(answer.value);
                break;
            case kSetControl: {
                const ControlKind kind = KindOfControl(answer.value);
                if (kind == kFlow) c.flow = static_cast<uint8_t>(answer.value);
                if (kind == kDtr && answer.value != 7) c.dtr = static_cast<uint8_t>(answer.value);
                if (kind == kRts && answer.value != 10) c.rts = static_cast<uint8_t>(answer.value);
                if (c.owedControl[kind] > 0) --c.owedControl[kind];
                break;
            }
            case kNotifyModemstate:
                c.modemState = static_cast<uint8_t>(answer.value);
                break;
            case kNotifyLinestate:
                c.lineState = static_cast<uint8_t>(answer.value);
                break;
            case kPurgeData:
                // Every byte before this answer was on its way before the
                // server purged: a purge that waits for it drops them.
                if (discarding) {
                    discarding = false;
                    keepFrom = decoder.produced;
                }
                break;
            default:
                break;
        }
        if (answer.command != kSetControl && answer.command <= kPurgeData &&
            c.owed[answer.command] > 0) {
            --c.owed[answer.command];
        }
        changed.notify_all();
    }

    const bool telnet;
    int fd = -1;
    int wake = -1;  // the file's, readable once the handle is closed

    // Held by whoever reads the socket; guards the decoder, the replies not
    // yet sent and the pending data.
    std::mutex pumpLock;
    TelnetDecoder decoder;
    std::string replies;
    std::string pending;
    unsigned int purgesSeen = 0;

    // Held for every send: data, commands and replies.
    std::mutex writeLock;
    // The unsent end of something that must go out whole (a doubled 0xFF, a
    // command) that a stalled write left: sent first by the next send.
    std::string owed;
    // The bytes the socket took, the part of them the server had
    // acknowledged when last seen, and when that last grew or the queue was
    // last seen empty: how long the server has taken nothing.
    unsigned long long taken = 0;
    unsigned long long acknowledged = 0;
    long long drainedAt = 0;

    // Guards the options agreed, what the server confirmed and the purge in
    // progress.
    std::mutex stateLock;
    std::condition_variable changed;
    TelnetOptions options{};
    Confirmed confirmed;
    bool discarding = false;          // a purge waits for its answer
    size_t keepFrom = static_cast<size_t>(-1);  // where the answer fell in the data just decoded
    std::atomic<unsigned int> purges{0};
    std::atomic<bool> hungUp{false};
    // Why the connection ended, once hungUp is set: the socket's error, 0
    // when the server closed it, or kUndrained.
    std::atomic<int> hangUpError{0};
    // "HOST:PORT", for the reasons of the line's failures.
    std::string server;
    // Received bytes the line dropped (broken subnegotiations, pending data
    // past its bound) that NetBytesLost has not handed on yet.
    std::atomic<unsigned long> lost{0};

    // What a plain TCP line was last set to: kept, never sent.
    DCB localDcb{};
};

namespace {

// The bytes in the socket's send queue that the server has not acknowledged,
// with the time of the last progress brought up to date, under the write
// lock; -1 when the socket does not tell.
long SendQueue(NetLine& line, long long now) {
    int queued = 0;
    if (ioctl(line.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    const unsigned long long acknowledged = line.taken - static_cast<unsigned long long>(queued);
    if (queued == 0 || acknowledged != line.acknowledged) {
        line.acknowledged = acknowledged;
        line.drainedAt = now;
    }
    return queued;
}

// Ends a line whose server has taken nothing for the drain bound: the reads
// fail from then on, the one waiting in the socket at once, and the reader
// notes the hang-up.
void HangUpUndrained(NetLine& line) {
    line.hangUpError.store(kUndrained, std::memory_order_relaxed);
    line.hungUp.store(true, std::memory_order_release);
    shutdown(line.fd, SHUT_RDWR);
}

// Sends all of `bytes` (after what is owed) within the stall bound, under
// the write lock the caller holds; `*sent` tells how many of `bytes` went
// out, also when the send failed. Data (`bounded`) also waits while the
// send queue is at its bound. False when the connection failed, the server
// has taken nothing for the drain bound, or the line was closed or the call
// cancelled.
// Fails a call on the line with the reason its connection ended.
BOOL HungUpFailure(const NetLine& line) {
    const int error = line.hangUpError.load(std::memory_order_relaxed);
    if (error == kUndrained) {
        NoteFailure(ETIMEDOUT, "the server at " + line.server + " took none of the host's bytes for " +
                                   std::to_string(kDrainMs / 1000) + " s");
    } else if (error == 0) {
        NoteFailure(ECONNRESET, "the server at " + line.server + " hung up");
    } else {
        NoteFailure(error, "the connection to " + line.server + " failed (" + SystemText(error) + ")");
    }
    return 0;
}

// Waits up to `wait` ms for room to send: a full queue in slices for
// acknowledgements, a full socket until it takes bytes again. False, with
// the reason noted, when the line was closed or the call cancelled.
bool AwaitRoom(NetLine& line, bool full, long long wait, int cancel) {
    pollfd fds[3] = {{line.fd, static_cast<short>(full ? 0 : POLLOUT), 0},
                     {line.wake, POLLIN, 0},
                     {cancel, POLLIN, 0}};
    const long long slice = full && wait > kQueueSliceMs ? kQueueSliceMs : wait;
    const int ready = poll(fds, cancel >= 0 ? 3 : 2, PollMs(slice));
    if ((ready < 0 && errno != EINTR) || (ready > 0 && (fds[1].revents & POLLIN)) ||
        (ready > 0 && cancel >= 0 && (fds[2].revents & POLLIN) && TakeCancel(cancel))) {
        NoteFailure(ECANCELED, "the write was cancelled");
        return false;
    }
    return true;
}

bool SendLocked(NetLine& line, const uint8_t* bytes, size_t length, int cancel, size_t* sent,
                bool bounded = false) {
    long long lastProgress = NowMs();
    size_t done = 0;
    bool ok = true;
    while (!line.owed.empty() || done < length) {
        const long long now = NowMs();
        const long queued = SendQueue(line, now);
        if (queued > 0 && now - line.drainedAt >= kDrainMs) {
            HangUpUndrained(line);
            ok = HungUpFailure(line) != 0;
            break;
        }
        const bool owing = !line.owed.empty();
        const uint8_t* from = owing ? reinterpret_cast<const uint8_t*>(line.owed.data())
                                    : bytes + done;
        size_t left = owing ? line.owed.size() : length - done;
        const bool full = bounded && queued >= kSendQueueMax;
        if (bounded && queued >= 0 && !full) {
            const size_t room = static_cast<size_t>(kSendQueueMax - queued);
            if (left > room) left = room;
        }
        const ssize_t put = full ? -1 : send(line.fd, from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (full) errno = EAGAIN;
        if (put > 0) {
            if (owing) {
                line.owed.erase(0, static_cast<size_t>(put));
            } else {
                done += static_cast<size_t>(put);
            }
            line.taken += static_cast<unsigned long long>(put);
            lastProgress = NowMs();
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            NoteFailure(error, "sending to the server at " + line.server + " failed (" +
                                   SystemText(error) + ")");
            ok = false;
            break;
        }
        const long long wait = kWriteStallMs - (NowMs() - lastProgress);
        if (wait <= 0) break;  // success, with the bytes sent so far
        ok = AwaitRoom(line, full, wait, cancel);
    }
    *sent = done;
    return ok;
}

// Sends a command (or a reply) whole: what a stall or a cancel leaves of it
// is owed, so that the next send completes it before anything else.
bool SendCommand(NetLine& line, const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(line.writeLock);
    size_t sent = 0;
    const bool ok = SendLocked(line, bytes, length, CurrentCancelFd(), &sent);
    if (sent > 0 && sent < length) {
        line.owed.append(reinterpret_cast<const char*>(bytes) + sent, length - sent);
    }
    return ok;
}

// Sends the replies that the last decode left, under the pump lock.
void FlushReplies(NetLine& line) {
    if (line.replies.empty()) return;
    std::string replies;
    replies.swap(line.replies);
    SendCommand(line, reinterpret_cast<const uint8_t*>(replies.data()), replies.size());
}

// Reads what the socket has (at most `room` bytes, without waiting) and
// decodes it into `out`, under the pump lock. The data bytes placed; -1 when
// the connection has ended.
long PumpOnce(NetLine& line, uint8_t* out, size_t room) {
    if (room == 0) return 0;
    const ssize_t got = recv(line.fd, out, room, MSG_DONTWAIT);
    if (got == 0) {
        line.hungUp.store(true, std::memory_order_release);
        return -1;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        line.hangUpError.store(errno, std::memory_order_relaxed);
        line.hungUp.store(true, std::memory_order_release);
        return -1;
    }
    // Acknowledged at once, not after the 40 ms that TCP may wait to send an
    // acknowledgement with data: a server that holds its small writes until
    // the last one is acknowledged (Nagle's rule, on by default) would hand
    // on the rest of a frame only then. The kernel drops the setting after
    // a while, so it is set again at every read.
    int quick = 1;
    setsockopt(line.fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    if (!line.telnet) return got;
    bool discardAll = false;
    {
        std::lock_guard<std::mutex> lock(line.stateLock);
        discardAll = line.discarding;
        line.keepFrom = static_cast<size_t>(-1);
    }
    size_t data = TelnetDecode(line.decoder, out, static_cast<size_t>(got), out, line);
    if (line.decoder.bytesDropped > 0) {
        line.lost.fetch_add(line.decoder.bytesDropped, std::memory_order_relaxed);
        line.decoder.bytesDropped = 0;
    }
    FlushReplies(line);
    if (discardAll) {
        std::lock_guard<std::mutex> lock(line.stateLock);
        const size_t keep = line.keepFrom;
        if (keep == static_cast<size_t>(-1) || keep >= data) {
            data = 0;
        } else {
            memmove(out, out + keep, data - keep);
            data -= keep;
        }
    }
    return static_cast<long>(data);
}

// A new purge drops what is pending, under the pump lock.
void TakePurges(NetLine& line) {
    const unsigned int purges = line.purges.load(std::memory_order_acquire);
    if (purges != line.purgesSeen) {
        line.purgesSeen = purges;
        line.pending.clear();
    }
}

// Reads the socket for a caller other than ReadFile, waiting up to `ms` for
// it, the data going to the pending buffer, whose oldest bytes past its bound
// are dropped and counted, under the pump lock. False when the connection
// ended, the line was closed or the call cancelled.
bool PumpToPending(NetLine& line, int ms, int cancel) {
    TakePurges(line);
    pollfd fds[3] = {{line.fd, POLLIN, 0}, {line.wake, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int ready = poll(fds, cancel >= 0 ? 3 : 2, ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (fds[1].revents & POLLIN) return false;
    if (cancel >= 0 && (fds[2].revents & POLLIN) && TakeCancel(cancel)) return false;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    uint8_t buffer[kSocketReadBytes];
    const long got = PumpOnce(line, buffer, sizeof buffer);
    if (got < 0) return false;
    line.pending.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
    if (line.pending.size() > kPendingMax) {
        const size_t over = line.pending.size() - kPendingMax;
        line.pending.erase(0, over);
        line.lost.fetch_add(over, std::memory_order_relaxed);
    }
    return true;
}

// Watches a new connection for the settle bound, reading what comes to the
// pending buffer. False when the server ended it meanwhile (or the line was
// closed, or the open cancelled): the open fails.
bool Settles(NetLine& line) {
    const long long deadline = NowMs() + kSettleMs;
    const int cancel = CurrentCancelFd();
    std::lock_guard<std::mutex> pump(line.pumpLock);
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0) return !line.hungUp.load(std::memory_order_acquire);
        if (!PumpToPending(line, PollMs(left < kPumpSliceMs ? left : kPumpSliceMs), cancel)) {
            return false;
        }
    }
}

// Waits up to `ms` for `done` (tested under the state lock) to hold, reading
// the socket itself while no one else does, and waking when the one who
// does records an answer. False when the bound ran out first, the connection
// ended, the line was closed or the call cancelled.
template <typename Done>
bool AwaitServer(NetLine& line, long long ms, Done done) {
    const long long deadline = NowMs() + ms;
    const int cancel = CurrentCancelFd();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(line.stateLock);
            if (done()) return true;
        }
        const long long left = deadline - NowMs();
        if (left <= 0 || line.hungUp.load(std::memory_order_acquire)) return false;
        const int slice = PollMs(left < kPumpSliceMs ? left : kPumpSliceMs);
        std::unique_lock<std::mutex> pump(line.pumpLock, std::try_to_lock);
        if (pump.owns_lock()) {
            if (!PumpToPending(line, slice, cancel)) return false;
            continue;
        }
        pump = std::unique_lock<std::mutex>();
        if (Cancelled(cancel)) return false;
        std::unique_lock<std::mutex> lock(line.stateLock);
        if (!done()) line.changed.wait_for(lock, std::chrono::milliseconds(slice));
    }
}

bool SendComPort(NetLine& line, uint8_t command, uint32_t value, size_t valueBytes) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint8_t out[kComPortCommandMax];
    const size_t n = ComPortCommand(command, bytes + 4 - valueBytes, valueBytes, out);
    return SendCommand(line, out, n);
}

void Owe(NetLine& line, uint8_t command, ControlKind kind = kOtherControl) {
    std::lock_guard<std::mutex> lock(line.stateLock);
    if (command == kSetControl) {
        ++line.confirmed.owedControl[kind];
    } else {
        ++line.confirmed.owed[command];
    }
}

uint8_t ParityCode(BYTE parity) {
    switch (parity) {
        case NOPARITY: return kParityNone;
        case ODDPARITY: return kParityOdd;
        case EVENPARITY: return kParityEven;
        case MARKPARITY: return kParityMark;
        case SPACEPARITY: return kParitySpace;
        default: return 0;
    }
}

BYTE DcbParity(uint8_t code) {
    switch (code) {
        case kParityOdd: return ODDPARITY;
        case kParityEven: return EVENPARITY;
        case kParityMark: return MARKPARITY;
        case kParitySpace: return SPACEPARITY;
        default: return NOPARITY;
    }
}

uint8_t StopCode(BYTE stopBits) {
    switch (stopBits) {
        case ONESTOPBIT: return kStopOne;
        case TWOSTOPBITS: return kStopTwo;
        case ONE5STOPBITS: return kStopOneAndHalf;
        default: return 0;
    }
}

BYTE DcbStop(uint8_t code) {
    return code == kStopTwo ? TWOSTOPBITS : code == kStopOneAndHalf ? ONE5STOPBITS : ONESTOPBIT;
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

// The flow control a DCB asks of the server (SET-CONTROL), of the kinds
// Unsupported lets through: RTS/CTS, XON/XOFF both ways, or none.
uint8_t FlowCode(const DCB& dcb) {
    if (dcb.fOutxCtsFlow) return kControlHardwareFlow;
    return dcb.fOutX ? kControlXonXoffFlow : kControlNoFlow;
}

}  // namespace

namespace {

// The scheme of a network path, any case: "rfc2217://" (Telnet) or
// "tcp://"; the length of the scheme, 0 for neither.
size_t SchemeLength(const std::string& path, bool* telnet) {
    if (strncasecmp(path.c_str(), "rfc2217://", 10) == 0) {
        *telnet = true;
        return 10;
    }
    if (strncasecmp(path.c_str(), "tcp://", 6) == 0) {
        *telnet = false;
        return 6;
    }
    return 0;
}

// What is wrong with the HOST:PORT part of a network path; null when
// nothing is.
const char* AddressFault(const std::string& rest, NetworkAddress& address) {
    if (rest.find_first_of("@/?#") != std::string::npos) {
        return "a network path has no user, path or query, only HOST:PORT";
    }
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return "the host's [ is not closed";
        if (close + 1 >= rest.size() || rest[close + 1] != ':') return "no port after the host";
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return "no port after the host";
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos) return "an IPv6 host goes in brackets";
    }
    address.port = rest.substr(colon + 1);
    if (address.host.empty()) return "no host";
    if (address.host.size() > 253) return "the host is longer than 253 characters";
    for (char c : address.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
        if (!ok) return "the host has a character no host name has";
    }
    if (address.port.empty()) return "no port after the host";
    if (address.port.size() > 5) return "the port has more than five digits";
    unsigned long number = 0;
    for (char c : address.port) {
        if (c < '0' || c > '9') return "the port is not a number";
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number < 1 || number > 65535) return "the port is not between 1 and 65535";
    return nullptr;
}

}  // namespace

bool IsNetworkPath(const std::string& path) {
    bool telnet = false;
    return SchemeLength(path, &telnet) > 0;
}

bool ParseNetworkPath(const std::string& path, NetworkAddress& address, std::string* fault) {
    const size_t scheme = SchemeLength(path, &address.telnet);
    const char* wrong = scheme == 0 ? "its scheme is neither rfc2217:// nor tcp://"
                                    : AddressFault(path.substr(scheme), address);
    if (wrong != nullptr && fault != nullptr) *fault = wrong;
    return wrong == nullptr;
}

namespace {

// Fails the open with its reason.
bool OpenFails(int code, const std::string& sentence) {
    NoteFailure(code, sentence);
    return false;
}

// The server ended a connection the open had not finished.
bool OpenHungUp(const NetLine& line) {
    return OpenFails(ECONNRESET, "the server at " + line.server +
                                     " hung up at once (busy? another client may hold its port)");
}

// Agrees on the serial port option with the server and asks what the line
// is set to, within the bounds.
bool StartTelnet(NetLine& line) {
    uint8_t start[kTelnetStartMax];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(line.stateLock);
        n = TelnetStart(line.options, true, start);
    }
    if (!SendCommand(line, start, n)) return OpenHungUp(line);
    // The server must take the serial port option: without it the line's
    // settings would go nowhere.
    const bool agreed = AwaitServer(line, kNegotiateMs, [&line] {
        return line.options.comPortRefused || TelnetLocal(line.options, kOptComPort);
    });
    if (line.hungUp.load(std::memory_order_acquire)) return OpenHungUp(line);
    const std::string refused = "the server at " + line.server +
                                " does not take the serial port control option (for plain "
                                "bytes, open tcp://" + line.server + ")";
    if (!agreed) return OpenFails(ETIMEDOUT, refused);
    {
        std::lock_guard<std::mutex> lock(line.stateLock);
        if (line.options.comPortRefused) return OpenFails(EPROTO, refused);
    }
    // Ask what the line is set to, so that GetCommState tells it before
    // the first setting (a value of 0 asks).
    const uint8_t queries[] = {kSetBaudrate, kSetDatasize, kSetParity, kSetStopsize};
    for (uint8_t command : queries) {
        Owe(line, command);
        if (!SendComPort(line, command, 0, command == kSetBaudrate ? 4 : 1)) return OpenHungUp(line);
    }
    // Their answers are awaited, so that none is taken for the answer to a
    // setting that follows; a server that answers no query owes nothing.
    const Confirmed& c = line.confirmed;
    if (!AwaitServer(line, kAnswerMs, [&c] {
            return c.owed[kSetBaudrate] == 0 && c.owed[kSetDatasize] == 0 &&
                   c.owed[kSetParity] == 0 && c.owed[kSetStopsize] == 0;
        })) {
        if (line.hungUp.load(std::memory_order_acquire)) return OpenHungUp(line);
        std::lock_guard<std::mutex> lock(line.stateLock);
        for (int& owed : line.confirmed.owed) owed = 0;
    }
    return true;
}

}  // namespace

bool OpenNetworkLine(File& file, const std::string& path) {
    NetworkAddress address;
    std::string fault;
    if (!ParseNetworkPath(path, address, &fault)) {
        return OpenFails(EINVAL, "not a network path: " + path + " (" + fault +
                                     "; give rfc2217://HOST:PORT or tcp://HOST:PORT)");
    }
    const std::string server = ServerName(address);
    const int cancel = CurrentCancelFd();
    addrinfo* addresses = Resolve(address, cancel);
    if (addresses == nullptr) return false;
    const int fd = Connect(addresses, server, cancel);
    freeaddrinfo(addresses);
    if (fd < 0) return false;
    TuneSocket(fd);
    auto* line = new (std::nothrow) NetLine(address.telnet);
    if (line == nullptr) {
        close(fd);
        return OpenFails(ENOMEM, "cannot open " + path + " (" + SystemText(ENOMEM) + ")");
    }
    file.fd = fd;
    file.net = line;
    file.calls = &kNetworkLine;
    line->fd = fd;
    line->server = server;
    line->drainedAt = NowMs();
    line->wake = file.wake;
    if (line->telnet && !StartTelnet(*line)) return false;
    if (Settles(*line)) return true;
    if (line->hungUp.load(std::memory_order_acquire)) return OpenHungUp(*line);
    return OpenFails(ECANCELED, "the open was cancelled");
}

void DeleteNetLine(NetLine* line) { delete line; }

namespace {

// The received bytes the line dropped since the last call: the bytes of
// broken Telnet subnegotiations, and data past the pending bound (read while
// no ReadFile ran: an open, a setting or a purge waiting for answers).
DWORD NetBytesLost(File& file) {
    const unsigned long lost = file.net->lost.exchange(0, std::memory_order_relaxed);
    return lost < 0xFFFFFFFFul ? static_cast<DWORD>(lost) : 0xFFFFFFFFu;
}

namespace {

// Whether the connection is still there, for a read of no bytes: it takes
// nothing from the line and never waits for the read beside it, which would
// see the end itself. Looks at the socket only while no one reads it, and
// then without consuming a byte.
bool Answers(NetLine& line) {
    if (line.hungUp.load(std::memory_order_acquire)) return false;
    std::unique_lock<std::mutex> pump(line.pumpLock, std::try_to_lock);
    if (!pump.owns_lock()) return true;
    uint8_t peek = 0;
    const ssize_t got = recv(line.fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        line.hungUp.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Fails a write that SendLocked ended (it noted why): the connection failed
// or the server stopped taking bytes (a hang-up), or a close or a cancel
// came.
BOOL WriteFailure(const NetLine& line) {
    return line.hungUp.load(std::memory_order_acquire) ? HungUpFailure(line) : 0;
}

// Fails a call that a close of the line or a cancel ended.
BOOL CancelledCall() {
    NoteFailure(ECANCELED, "the call was cancelled");
    return 0;
}

}  // namespace

BOOL NetRead(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    NetLine& line = *file.net;
    auto* out = static_cast<uint8_t*>(buffer);
    const DWORD firstByteMs = file.firstByteMs.load(std::memory_order_acquire);
    const bool wait = bytesToRead > 0 && firstByteMs > 0;
    const Deadline deadline(firstByteMs);
    const int cancel = CurrentCancelFd();
    if (bytesToRead == 0) return Answers(line) ? 1 : HungUpFailure(line);
    std::lock_guard<std::mutex> pump(line.pumpLock);
    TakePurges(line);
    for (;;) {
        if (file.closing.load(std::memory_order_acquire)) return CancelledCall();
        if (!line.pending.empty() && bytesToRead > 0) {
            const size_t n = line.pending.size() < bytesToRead ? line.pending.size() : bytesToRead;
            memcpy(out, line.pending.data(), n);
            line.pending.erase(0, n);
            *bytesRead = static_cast<DWORD>(n);
            return 1;
        }
        if (line.hungUp.load(std::memory_order_acquire)) return HungUpFailure(line);
        const long got = PumpOnce(line, out, bytesToRead);
        if (got < 0) return HungUpFailure(line);
        if (got > 0) {
            *bytesRead = static_cast<DWORD>(got);
            return 1;
        }
        if (!wait || deadline.Passed()) return 1;
        pollfd fds[3] = {{line.fd, POLLIN, 0}, {file.wake, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = poll(fds, cancel >= 0 ? 3 : 2, deadline.PollLeft());
        if (ready < 0 && errno != EINTR) return CancelledCall();
        if (ready > 0 && cancel >= 0 && (fds[2].revents & POLLIN) && TakeCancel(cancel)) {
            return CancelledCall();
        }
        TakePurges(line);
    }
}

BOOL NetWrite(File& file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    NetLine& line = *file.net;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const int cancel = CurrentCancelFd();
    std::lock_guard<std::mutex> lock(line.writeLock);
    // A line that hung up takes nothing more: every write fails, as on an
    // adapter that was unplugged.
    *bytesWritten = 0;
    if (line.hungUp.load(std::memory_order_acquire)) return HungUpFailure(line);
    if (!line.telnet) {
        size_t sent = 0;
        const bool ok = SendLocked(line, bytes, bytesToWrite, cancel, &sent, true);
        *bytesWritten = static_cast<DWORD>(sent);
        return ok ? 1 : WriteFailure(line);
    }
    // Escaped a piece at a time. A stall or a cancel that cuts a doubled
    // 0xFF in two leaves its second half owed, and the byte counts as
    // written.
    DWORD done = 0;
    while (done < bytesToWrite) {
        uint8_t escaped[4096];
        size_t taken = 0;
        const size_t n =
            TelnetEscape(bytes + done, bytesToWrite - done, escaped, sizeof escaped, &taken);
        size_t sent = 0;
        const bool ok = SendLocked(line, escaped, n, cancel, &sent, true);
        if (ok && sent == n) {
            done += static_cast<DWORD>(taken);
            continue;
        }
        // The input bytes whose encoding left, the last one perhaps in half.
        size_t at = 0;
        while (at < sent) {
            const bool doubled = bytes[done] == kIac;
            if (doubled && at + 1 == sent) line.owed.push_back(static_cast<char>(kIac));
            at += doubled ? 2 : 1;
            ++done;
        }
        *bytesWritten = done;
        return ok ? 1 : WriteFailure(line);
    }
    *bytesWritten = done;
    return 1;
}

BOOL NetGetState(File& file, DCB* dcb) {
    NetLine& line = *file.net;
    if (!line.telnet) {
        std::lock_guard<std::mutex> lock(line.stateLock);
        *dcb = line.localDcb;
        dcb->DCBlength = sizeof *dcb;
        return 1;
    }
    std::lock_guard<std::mutex> lock(line.stateLock);
    const Confirmed& c = line.confirmed;
    memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = c.baud;
    dcb->fBinary = 1;
    dcb->ByteSize = c.dataSize;
    dcb->Parity = DcbParity(c.parity);
    dcb->StopBits = DcbStop(c.stopSize);
    dcb->fDtrControl = c.dtr == kControlDtrOff ? DTR_CONTROL_DISABLE : DTR_CONTROL_ENABLE;
    dcb->fRtsControl = c.rts == kControlRtsOff ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
    if (c.flow == kControlHardwareFlow) {
        dcb->fOutxCtsFlow = 1;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    dcb->fOutX = c.flow == kControlXonXoffFlow ? 1 : 0;
    dcb->fInX = dcb->fOutX;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    return 1;
}

namespace {

// The settings a server confirmed, as "57600 8N1".
std::string Confirmation(const Confirmed& c) {
    static const char kParities[] = "?NOEMS";
    const char parity = c.parity < sizeof kParities - 1 ? kParities[c.parity] : '?';
    const char* stop = c.stopSize == 1 ? "1" : c.stopSize == 2 ? "2" : c.stopSize == 3 ? "1.5" : "?";
    return std::to_string(c.baud) + " " + std::to_string(c.dataSize) + parity + stop;
}

// Fails a setting the server did not take, with what it answered.
BOOL SettingRefused(const NetLine& line, bool answered, uint8_t flow = kControlNoFlow) {
    if (!answered) {
        NoteFailure(ETIMEDOUT, "the server at " + line.server + " did not answer within " +
                                   std::to_string(kAnswerMs) + " ms");
    } else if (line.confirmed.flow != flow) {
        NoteFailure(EINVAL, "the server at " + line.server +
                                (flow == kControlNoFlow ? " kept flow control on"
                                                        : " did not take the flow control"));
    } else {
        NoteFailure(EINVAL, "the server at " + line.server + " answered " +
                                Confirmation(line.confirmed));
    }
    return 0;
}

}  // namespace

BOOL NetSetState(File& file, const DCB* dcb) {
    NetLine& line = *file.net;
    const uint8_t parity = ParityCode(dcb->Parity);
    const uint8_t stop = StopCode(dcb->StopBits);
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || parity == 0 ||
        stop == 0 || Unsupported(*dcb)) {
        NoteFailure(EINVAL, "");
        return 0;
    }
    const uint8_t flow = FlowCode(*dcb);
    if (!line.telnet) {
        // A plain TCP line has no one to carry flow control to.
        if (flow != kControlNoFlow) return NotSupported(file, EOPNOTSUPP);
        std::lock_guard<std::mutex> lock(line.stateLock);
        line.localDcb = *dcb;
        return 1;
    }
    const uint8_t dtr = dcb->fDtrControl == DTR_CONTROL_ENABLE ? kControlDtrOn : kControlDtrOff;
    const uint8_t rts = dcb->fRtsControl == RTS_CONTROL_ENABLE ? kControlRtsOn : kControlRtsOff;
    Owe(line, kSetBaudrate);
    Owe(line, kSetDatasize);
    Owe(line, kSetParity);
    Owe(line, kSetStopsize);
    Owe(line, kSetControl, kFlow);
    {
        // Shown as asked until the server answers, as EscapeCommFunction's.
        std::lock_guard<std::mutex> lock(line.stateLock);
        line.confirmed.dtr = dtr;
        line.confirmed.rts = rts;
    }
    const bool sent = SendComPort(line, kSetBaudrate, dcb->BaudRate, 4) &&
                      SendComPort(line, kSetDatasize, dcb->ByteSize, 1) &&
                      SendComPort(line, kSetParity, parity, 1) &&
                      SendComPort(line, kSetStopsize, stop, 1) &&
                      SendComPort(line, kSetControl, flow, 1) &&
                      SendComPort(line, kSetControl, dtr, 1) &&
                      // Under hardware flow control the server moves RTS.
                      (flow == kControlHardwareFlow || SendComPort(line, kSetControl, rts, 1));
    if (!sent) return line.hungUp.load(std::memory_order_acquire) ? HungUpFailure(line) : 0;
    const Confirmed& c = line.confirmed;
    const bool answered = AwaitServer(line, kAnswerMs, [&c] {
        return c.owed[kSetBaudrate] == 0 && c.owed[kSetDatasize] == 0 && c.owed[kSetParity] == 0 &&
               c.owed[kSetStopsize] == 0 && c.owedControl[kFlow] == 0;
    });
    std::lock_guard<std::mutex> lock(line.stateLock);
    if (!answered) {
        // A server that stays silent owes nothing any more: the next
        // setting waits for its own answers only.
        Confirmed& owed = line.confirmed;
        for (int& n : owed.owed) n = 0;
        owed.owedControl[kFlow] = 0;
        return line.hungUp.load(std::memory_order_acquire) ? HungUpFailure(line)
                                                           : SettingRefused(line, false);
    }
    const bool took = c.baud == dcb->BaudRate && c.dataSize == dcb->ByteSize &&
                      c.parity == parity && c.stopSize == stop && c.flow == flow;
    return took ? 1 : SettingRefused(line, true, flow);
}

BOOL NetEscape(File& file, DWORD function) {
    NetLine& line = *file.net;
    uint8_t code = 0;
    switch (function) {
        case SETDTR: code = kControlDtrOn; break;
        case CLRDTR: code = kControlDtrOff; break;
        case SETRTS: code = kControlRtsOn; break;
        case CLRRTS: code = kControlRtsOff; break;
        case SETBREAK: code = kControlBreakOn; break;
        case CLRBREAK: code = kControlBreakOff; break;
        default: return NotSupported(file, EINVAL);
    }
    if (function == SETBREAK || function == CLRBREAK) {
        // Only a server carries a break; a plain TCP line has none.
        if (!line.telnet) return NotSupported(file, EOPNOTSUPP);
        return SendComPort(line, kSetControl, code, 1) ? 1 : 0;
    }
    const bool isDtr = function == SETDTR || function == CLRDTR;
    {
        std::lock_guard<std::mutex> lock(line.stateLock);
        if (!line.telnet) {
            if (isDtr) {
                line.localDcb.fDtrControl = code == kControlDtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            } else {
                line.localDcb.fRtsControl = code == kControlRtsOn ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            }
            return 1;
        }
        // Shown as asked until the server answers: servers on lines without
        // modem lines never do.
        if (isDtr) {
            line.confirmed.dtr = code;
        } else {
            line.confirmed.rts = code;
        }
    }
    return SendComPort(line, kSetControl, code, 1) ? 1 : 0;
}

BOOL NetPurge(File& file, DWORD flags) {
    NetLine& line = *file.net;
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    if (!input && !output) return 1;
    if (!line.telnet) {
        if (!input) return 1;
        // What has arrived is dropped: the pending bytes by the next reader
        // of the socket, and what the socket holds now here. A read that has
        // the socket waits in it because it is empty.
        line.purges.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock<std::mutex> pump(line.pumpLock, std::try_to_lock);
        if (!pump.owns_lock()) return 1;
        TakePurges(line);
        uint8_t sink[kSocketReadBytes];
        for (int i = 0; i < kPurgeReads; ++i) {
            if (PumpOnce(line, sink, sizeof sink) <= 0) break;
        }
        return 1;
    }
    if (input) {
        std::lock_guard<std::mutex> lock(line.stateLock);
        line.discarding = true;
        line.purges.fetch_add(1, std::memory_order_acq_rel);
    }
    Owe(line, kPurgeData);
    const uint8_t what = input && output ? kPurgeBoth : input ? kPurgeReceived : kPurgeToSend;
    if (!SendComPort(line, kPurgeData, what, 1)) return 0;
    const Confirmed& c = line.confirmed;
    const bool answered =
        AwaitServer(line, kAnswerMs, [&c] { return c.owed[kPurgeData] == 0; });
    std::lock_guard<std::mutex> lock(line.stateLock);
    if (!answered) {
        // No answer: stop dropping, or the line would stay deaf.
        line.discarding = false;
        line.confirmed.owed[kPurgeData] = 0;
        return 0;
    }
    return 1;
}

// A line across the network takes calls until it is closed; a hung-up one
// fails them itself.
bool NetAnswers(File&) { return true; }

DWORD NetDeliveryPeriod(File&) { return kNetworkDeliveryPeriod; }

// A server's line shows DTR and RTS as the server confirmed them (or as
// asked); it has neither RS-485 nor a low-latency mode to ask for.
void NetExtras(File& file, QelLineExtras* held) {
    NoExtras(file, held);
    held->modemLines = file.net->telnet ? 1 : 0;
}

// A network line's bytes come as the server sends them, and whatever the
// adapter behind the server gathers is counted in the line's delivery
// period.
DWORD NetPacketBytes(File&) { return 0; }

// The line interface's calls, in the line's DCB terms.
BOOL NetGetSettings(File& file, QelLineSettings* held) {
    DCB dcb;
    if (!NetGetState(file, &dcb)) return 0;
    held->rate = dcb.BaudRate;
    held->dataBits = dcb.ByteSize;
    held->parity = dcb.Parity;
    held->stopBits = dcb.StopBits;
    held->flow = dcb.fOutxCtsFlow ? QEL_FLOW_RTS_CTS
                 : dcb.fOutX || dcb.fInX ? QEL_FLOW_XON_XOFF
                                         : QEL_FLOW_NONE;
    held->dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE ? 1 : 0;
    held->rts = dcb.fRtsControl != RTS_CONTROL_DISABLE ? 1 : 0;
    return 1;
}

BOOL NetConfigure(File& file, const QelLineSettings& asked) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = asked.rate;
    dcb.fBinary = 1;
    dcb.fDtrControl = asked.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = asked.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (asked.flow == QEL_FLOW_RTS_CTS) {
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    dcb.fOutX = asked.flow == QEL_FLOW_XON_XOFF ? 1 : 0;
    dcb.fInX = dcb.fOutX;
    dcb.ByteSize = asked.dataBits;
    dcb.Parity = asked.parity;
    dcb.StopBits = asked.stopBits;
    return NetSetState(file, &dcb);
}

BOOL NetSetModem(File& file, QelModemLine which, int on) {
    if (which == kQelDtr) return NetEscape(file, on ? SETDTR : CLRDTR);
    return NetEscape(file, on ? SETRTS : CLRRTS);
}

BOOL NetSetBreak(File& file, int on) { return NetEscape(file, on ? SETBREAK : CLRBREAK); }

BOOL NetDiscardInput(File& file) { return NetPurge(file, PURGE_RXCLEAR); }

}  // namespace

const LineCalls kNetworkLine = {NetRead,         NetWrite,       NetGetSettings,
                                NetConfigure,    NetSetModem,    NetSetBreak,
                                NetDiscardInput, NetAnswers,     NetDeliveryPeriod,
                                NetPacketBytes,  NetBytesLost,   NoRs485,
                                NoLowLatency,    NetExtras};

}  // namespace qel_posix
