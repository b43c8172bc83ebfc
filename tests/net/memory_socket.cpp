// The socket service in memory (memory_socket.h).
#include "memory_socket.h"

#include <errno.h>
#include <string.h>

#include <chrono>

#include "platform/net/socket_service.h"

namespace {

// Holds one socket at a time: UseMemorySocket sets it and QelSocketCreate takes it and clears it,
// so a test sets it again before each create. It has no lock of its own.
QelSocket* g_next = nullptr;

}  // namespace

void UseMemorySocket(QelSocket* socket) { g_next = socket; }

// The codes are errno values, which is what lets QelSocketCodeText hand them to strerror.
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
    if (size == 0) return;
    strncpy(text, strerror(static_cast<int>(code)), size - 1);
    // strncpy leaves the text unterminated when the message fills all size - 1 bytes, so the last
    // byte is set here.
    text[size - 1] = '\0';
}

// With no socket set, the fault is filled in with ENOMEM and the result is null.
QelSocket* QelSocketCreate(QelSocketFault* fault) {
    if (g_next == nullptr) {
        fault->code = ENOMEM;
        QelSocketCodeText(ENOMEM, fault->text, sizeof fault->text);
    }
    QelSocket* socket = g_next;
    g_next = nullptr;
    return socket;
}

QelSocketStatus QelSocketConnect(QelSocket*, const char*, const char*, DWORD, DWORD,
                                 const QelSocketTuning*, QelSocketFault*) {
    return kQelSocketOk;
}

// Takes the least of length, sendTakes and room. With sendTakes 4 and room 10, sends of 6 bytes
// take 4, 4, 2 and then 0; a send that takes nothing still returns kQelSocketOk, and the caller
// learns of it from *sent alone.
QelSocketStatus QelSocketSend(QelSocket* s, const void* bytes, size_t length, size_t* sent,
                              QelSocketFault*) {
    Bytes all;
    {
        std::lock_guard<std::mutex> held(s->lock);
        size_t n = length < s->sendTakes ? length : s->sendTakes;
        if (n > s->room) n = s->room;
        const auto* from = static_cast<const uint8_t*>(bytes);
        s->fromClient.insert(s->fromClient.end(), from, from + n);
        // SIZE_MAX stands for no limit and is never counted down.
        if (s->room != SIZE_MAX) s->room -= n;
        *sent = n;
        if (n == 0 || !s->server) return kQelSocketOk;
        all = s->fromClient;
    }
    // Called on a copy and after the lock is released, because the server answers through Serve,
    // which takes the same lock and would deadlock here.
    s->server(*s, all);
    return kQelSocketOk;
}

// Never blocks: an empty queue gives 0 bytes and kQelSocketOk until the peer has closed. Bytes
// queued before the close are still handed out first.
QelSocketStatus QelSocketReceive(QelSocket* s, void* buffer, size_t room, size_t* got,
                                 QelSocketFault*) {
    std::lock_guard<std::mutex> held(s->lock);
    size_t n = room < s->receiveGives ? room : s->receiveGives;
    if (n > s->toClient.size()) n = s->toClient.size();
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < n; ++i) {
        out[i] = s->toClient.front();
        s->toClient.pop_front();
    }
    *got = n;
    return n == 0 && s->closedByPeer ? kQelSocketClosedByPeer : kQelSocketOk;
}

QelSocketStatus QelSocketWait(QelSocket* s, unsigned what, DWORD ms, unsigned* ready,
                              QelSocketFault*) {
    std::unique_lock<std::mutex> held(s->lock);
    unsigned found = 0;
    const auto done = [&] {
        // A close counts as readable, so that a waiting reader wakes and learns of it from
        // QelSocketReceive.
        found = ((what & QEL_SOCKET_READABLE) && (!s->toClient.empty() || s->closedByPeer)
                     ? QEL_SOCKET_READABLE
                     : 0u) |
                ((what & QEL_SOCKET_WRITABLE) && s->room > 0 ? QEL_SOCKET_WRITABLE : 0u);
        return found != 0 || s->cancelled || s->stopped;
    };
    if (ready != nullptr) *ready = 0;
    if (!s->changed.wait_for(held, std::chrono::milliseconds(ms), done)) return kQelSocketTimedOut;
    // Stop outranks cancel, and both outrank readiness, which is then left at 0 in *ready. A stop
    // stays set and ends every later wait, while a cancel is used up by the one wait that reports
    // it.
    if (s->stopped) return kQelSocketStopped;
    if (s->cancelled) {
        s->cancelled = false;
        return kQelSocketCancelled;
    }
    if (ready != nullptr) *ready = found;
    return kQelSocketOk;
}

void QelSocketCancel(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    s->cancelled = true;
    s->changed.notify_all();
}

// Takes back a cancel that no wait has reported yet, so that it does not end the next one.
int QelSocketTakeCancel(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    const bool was = s->cancelled;
    s->cancelled = false;
    return was ? 1 : 0;
}

void QelSocketStop(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    s->stopped = true;
    s->changed.notify_all();
}

void QelSocketShutdown(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    s->closedByPeer = true;
    s->changed.notify_all();
}

int QelSocketConnected(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    return s->closedByPeer && s->toClient.empty() ? 0 : 1;
}

long QelSocketUnacknowledged(QelSocket*) { return -1; }

long QelSocketReceivable(QelSocket* s) {
    std::lock_guard<std::mutex> held(s->lock);
    return static_cast<long>(s->toClient.size());
}

void QelSocketClose(QelSocket*) {}
