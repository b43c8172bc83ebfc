// The socket service of the network line (platform/net/socket_service.h)
// over BSD sockets: the resolver in the background with its bound, a
// connect without blocking over every address, and waits in poll beside the
// socket's own cancel and stop descriptors and the waiting thread's cancel
// (CancelSynchronousIo, threads.cpp).
#include "platform/net/socket_service.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/clock.h"
#include "platform/posix/failure.h"
#include "platform/posix/handles.h"

struct QelSocket {
    int fd = -1;
    // Readable while a QelSocketCancel is pending; a wait takes it.
    int cancel = -1;
    // Readable for good once QelSocketStop was called.
    int stop = -1;
};

namespace {

using qel_posix::Deadline;
using qel_posix::PollMs;

// The slices of the wait for the resolver, so that a cancel is seen within
// one.
const long long kResolveSliceMs = 20;

QelSocketStatus Fail(QelSocketFault* fault, int code, QelSocketStatus status = kQelSocketFailed) {
    if (fault != nullptr) {
        fault->code = static_cast<DWORD>(code);
        QelSocketCodeText(static_cast<DWORD>(code), fault->text, sizeof fault->text);
    }
    return status;
}

// A fault with the resolver's own text.
QelSocketStatus ResolverFault(QelSocketFault* fault, int code, const char* text) {
    if (fault != nullptr) {
        fault->code = static_cast<DWORD>(code);
        strncpy(fault->text, text, sizeof fault->text - 1);
        fault->text[sizeof fault->text - 1] = '\0';
    }
    return kQelSocketUnresolved;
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

// Takes a pending cancel from an eventfd.
bool Take(int fd) {
    uint64_t count = 0;
    return fd >= 0 && read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) &&
           count > 0;
}

// The descriptors a wait watches beside the socket: the stop, the socket's
// cancel and the thread's.
enum { kStopAt = 0, kCancelAt = 1, kThreadAt = 2, kSocketAt = 3 };

int WatchFds(const QelSocket& s, pollfd* fds, int socketFd, short events) {
    const int thread = qel_posix::CurrentCancelFd();
    fds[kStopAt] = {s.stop, POLLIN, 0};
    fds[kCancelAt] = {s.cancel, POLLIN, 0};
    fds[kThreadAt] = {thread, POLLIN, 0};  // poll skips a negative descriptor
    fds[kSocketAt] = {socketFd, events, 0};
    return 4;
}

// What ended a poll over WatchFds besides the socket: stopped, cancelled,
// or kQelSocketOk for neither (a thread's cancel that another wait took
// first counts for nothing).
QelSocketStatus Interrupted(const pollfd* fds) {
    if (fds[kStopAt].revents & POLLIN) return kQelSocketStopped;
    if ((fds[kCancelAt].revents & POLLIN) && Take(fds[kCancelAt].fd)) return kQelSocketCancelled;
    if ((fds[kThreadAt].revents & POLLIN) && qel_posix::TakeCancel(fds[kThreadAt].fd)) {
        return kQelSocketCancelled;
    }
    return kQelSocketOk;
}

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

// Whether a stop or a cancel has come, without waiting.
QelSocketStatus Pending(const QelSocket& s) {
    pollfd fds[4];
    const int n = WatchFds(s, fds, -1, 0);
    return poll(fds, static_cast<nfds_t>(n), 0) > 0 ? Interrupted(fds) : kQelSocketOk;
}

// Waits up to the bound for a lookup under way: its state (0 when it found
// the addresses, EAI_INPROGRESS when the bound ran out or a stop or a cancel
// came, which *interrupted tells).
int AwaitLookup(const QelSocket& s, Lookup& lookup, DWORD ms, QelSocketStatus* interrupted) {
    const Deadline deadline(ms);
    int state = EAI_INPROGRESS;
    while ((state = gai_error(&lookup.request)) == EAI_INPROGRESS) {
        if (deadline.Passed()) break;
        *interrupted = Pending(s);
        if (*interrupted != kQelSocketOk) break;
        const long long slice = deadline.Slice(kResolveSliceMs);
        timespec wait{0, static_cast<long>(slice) * 1000000L};
        const gaicb* waitFor[1] = {&lookup.request};
        gai_suspend(waitFor, 1, &wait);
    }
    return state;
}

// Ends a lookup that found nothing: one still under way that cannot be
// cancelled is left to end by itself (ReapOrphans).
void AbandonLookup(Lookup* lookup, int state) {
    if (state == EAI_INPROGRESS && gai_cancel(&lookup->request) != EAI_CANCELED &&
        gai_error(&lookup->request) == EAI_INPROGRESS) {
        std::lock_guard<std::mutex> lock(g_orphansLock);
        Orphans().push_back(lookup);
        return;
    }
    FreeLookup(lookup);
}

// Starts the resolver on a name; null, with the fault, when it cannot start.
Lookup* StartLookup(const char* host, const char* port, QelSocketFault* fault) {
    auto* lookup = new (std::nothrow) Lookup();
    if (lookup == nullptr) {
        ResolverFault(fault, ENOMEM, qel_posix::SystemText(ENOMEM).c_str());
        return nullptr;
    }
    lookup->host = host;
    lookup->port = port;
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
        ResolverFault(fault, ResolverErrno(error), gai_strerror(error));
        return nullptr;
    }
    return lookup;
}

// The addresses of `host`: an address in digits at once, a name through the
// resolver in the background, waited for up to the bound.
QelSocketStatus Resolve(const QelSocket& s, const char* host, const char* port, DWORD ms,
                        addrinfo** found, QelSocketFault* fault) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host, port, &hints, found) == 0) return kQelSocketOk;
    ReapOrphans();
    Lookup* lookup = StartLookup(host, port, fault);
    if (lookup == nullptr) return kQelSocketUnresolved;
    QelSocketStatus interrupted = kQelSocketOk;
    const int state = AwaitLookup(s, *lookup, ms, &interrupted);
    if (state != 0) {
        AbandonLookup(lookup, state);
        if (state != EAI_INPROGRESS) {
            return ResolverFault(fault, ResolverErrno(state), gai_strerror(state));
        }
        if (interrupted != kQelSocketOk) return Fail(fault, ECANCELED, interrupted);
        return Fail(fault, ETIMEDOUT, kQelSocketResolveTimedOut);
    }
    *found = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
    delete lookup;
    return kQelSocketOk;
}

// Waits for a connect under way on `fd` until the deadline: its error (0
// once connected), or -1 when a stop or a cancel ended the wait (its status
// in *interrupted).
int AwaitConnect(const QelSocket& s, int fd, const Deadline& deadline,
                 QelSocketStatus* interrupted) {
    for (;;) {
        pollfd fds[4];
        const int n = WatchFds(s, fds, fd, POLLOUT);
        const int ready = poll(fds, static_cast<nfds_t>(n), deadline.PollLeft());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ETIMEDOUT;  // the bound ran out, or poll failed
        *interrupted = Interrupted(fds);
        if (*interrupted != kQelSocketOk) return -1;
        if (!(fds[kSocketAt].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        return error;
    }
}

// Connects to one of the addresses within the bound: the socket, or -1 with
// the status and fault.
int Connect(const QelSocket& s, addrinfo* addresses, DWORD ms, QelSocketStatus* status,
            QelSocketFault* fault) {
    const Deadline deadline(ms);
    int error = ETIMEDOUT;
    for (addrinfo* a = addresses; a != nullptr && !deadline.Passed(); a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            QelSocketStatus interrupted = kQelSocketOk;
            error = AwaitConnect(s, fd, deadline, &interrupted);
            if (error < 0) {
                close(fd);
                *status = Fail(fault, ECANCELED, interrupted);
                return -1;
            }
        }
        if (error == 0) return fd;
        close(fd);
    }
    *status = Fail(fault, error, error == ETIMEDOUT ? kQelSocketTimedOut : kQelSocketFailed);
    return -1;
}

void Tune(int fd, const QelSocketTuning* tuning) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tuning == nullptr) return;
    if (tuning->keepAliveIdleS > 0) {
        int idle = static_cast<int>(tuning->keepAliveIdleS);
        int interval = static_cast<int>(tuning->keepAliveIntervalS);
        int count = static_cast<int>(tuning->keepAliveProbes);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    if (tuning->unacknowledgedMs > 0) {
        unsigned int unacknowledged = tuning->unacknowledgedMs;
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
    }
}

}  // namespace

DWORD QelSocketCode(QelSocketCondition condition) {
    switch (condition) {
        case kQelConditionTimedOut: return ETIMEDOUT;
        case kQelConditionCancelled: return ECANCELED;
        case kQelConditionReset: return ECONNRESET;
        case kQelConditionInvalid: return EINVAL;
        case kQelConditionProtocol: return EPROTO;
        case kQelConditionNoMemory: return ENOMEM;
    }
    return EINVAL;
}

void QelSocketCodeText(DWORD code, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    const std::string words = qel_posix::SystemText(static_cast<int>(code));
    const size_t n = words.size() < size - 1 ? words.size() : size - 1;
    memcpy(text, words.data(), n);
    text[n] = '\0';
}

QelSocket* QelSocketCreate(QelSocketFault* fault) {
    auto* s = new (std::nothrow) QelSocket();
    if (s == nullptr) {
        Fail(fault, ENOMEM);
        return nullptr;
    }
    s->cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->cancel < 0 || s->stop < 0) {
        Fail(fault, errno);
        QelSocketClose(s);
        return nullptr;
    }
    return s;
}

QelSocketStatus QelSocketConnect(QelSocket* s, const char* host, const char* port,
                                 DWORD resolveMs, DWORD connectMs, const QelSocketTuning* tuning,
                                 QelSocketFault* fault) {
    addrinfo* addresses = nullptr;
    const QelSocketStatus resolved = Resolve(*s, host, port, resolveMs, &addresses, fault);
    if (resolved != kQelSocketOk) return resolved;
    QelSocketStatus status = kQelSocketOk;
    const int fd = Connect(*s, addresses, connectMs, &status, fault);
    freeaddrinfo(addresses);
    if (fd < 0) return status;
    Tune(fd, tuning);
    s->fd = fd;
    return kQelSocketOk;
}

QelSocketStatus QelSocketSend(QelSocket* s, const void* bytes, size_t length, size_t* sent,
                              QelSocketFault* fault) {
    *sent = 0;
    for (;;) {
        const ssize_t put = send(s->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) {
            *sent = static_cast<size_t>(put);
            return kQelSocketOk;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kQelSocketOk;
        return Fail(fault, errno);
    }
}

QelSocketStatus QelSocketReceive(QelSocket* s, void* buffer, size_t room, size_t* got,
                                 QelSocketFault* fault) {
    *got = 0;
    if (room == 0) return kQelSocketOk;
    const ssize_t n = recv(s->fd, buffer, room, MSG_DONTWAIT);
    if (n == 0) return kQelSocketClosedByPeer;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kQelSocketOk;
        return Fail(fault, errno);
    }
    // Acknowledged at once, not after the 40 ms that TCP may wait to send an
    // acknowledgement with data: a server that holds its small writes until
    // the last one is acknowledged (Nagle's rule, on by default) would hand
    // on the rest of a frame only then. The kernel drops the setting after
    // a while, so it is set again at every read.
    int quick = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    *got = static_cast<size_t>(n);
    return kQelSocketOk;
}

QelSocketStatus QelSocketWait(QelSocket* s, unsigned what, DWORD ms, unsigned* ready,
                              QelSocketFault* fault) {
    if (ready != nullptr) *ready = 0;
    const short events = static_cast<short>(((what & QEL_SOCKET_READABLE) ? POLLIN : 0) |
                                            ((what & QEL_SOCKET_WRITABLE) ? POLLOUT : 0));
    const Deadline deadline(ms);
    for (;;) {
        pollfd fds[4];
        const int n = WatchFds(*s, fds, events != 0 ? s->fd : -1, events);
        const int got = poll(fds, static_cast<nfds_t>(n), deadline.PollLeft());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(fault, errno);
        if (got == 0) return kQelSocketTimedOut;
        const QelSocketStatus interrupted = Interrupted(fds);
        if (interrupted != kQelSocketOk) return interrupted;
        const short revents = fds[kSocketAt].revents;
        const unsigned found =
            ((revents & (POLLIN | POLLHUP | POLLERR)) && (what & QEL_SOCKET_READABLE)
                 ? QEL_SOCKET_READABLE
                 : 0u) |
            ((revents & (POLLOUT | POLLHUP | POLLERR)) && (what & QEL_SOCKET_WRITABLE) ? QEL_SOCKET_WRITABLE
                                                                             : 0u);
        if (found != 0) {
            if (ready != nullptr) *ready = found;
            return kQelSocketOk;
        }
        if (deadline.Passed()) return kQelSocketTimedOut;
    }
}

void QelSocketCancel(QelSocket* s) {
    uint64_t one = 1;
    ssize_t ignored = write(s->cancel, &one, sizeof one);
    (void)ignored;
}

int QelSocketTakeCancel(QelSocket* s) {
    return Pending(*s) == kQelSocketCancelled ? 1 : 0;
}

void QelSocketStop(QelSocket* s) {
    uint64_t one = 1;
    // The counter cannot overflow from one write.
    ssize_t ignored = write(s->stop, &one, sizeof one);
    (void)ignored;
}

void QelSocketShutdown(QelSocket* s) {
    if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
}

int QelSocketConnected(QelSocket* s) {
    uint8_t peek = 0;
    const ssize_t got = recv(s->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
               ? 0
               : 1;
}

long QelSocketUnacknowledged(QelSocket* s) {
    int queued = 0;
    if (ioctl(s->fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return queued;
}

long QelSocketReceivable(QelSocket* s) {
    int queued = 0;
    if (ioctl(s->fd, FIONREAD, &queued) != 0 || queued < 0) return -1;
    return queued;
}

void QelSocketClose(QelSocket* s) {
    if (s == nullptr) return;
    if (s->fd >= 0) close(s->fd);
    if (s->cancel >= 0) close(s->cancel);
    if (s->stop >= 0) close(s->stop);
    delete s;
}
