// Lines across the network (net_client.h), over the socket service.
#include "platform/net/net_client.h"

#include <stddef.h>
#include <stdint.h>

#include "qel_uart/qel_uart_ext.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/net/net_path.h"
#include "platform/net/socket_service.h"
#include "platform/net/telnet.h"

// The line is built in a block of QelAlloc's (the library has no operator
// new of its own on every backend).
inline void* operator new(size_t, void* where) noexcept { return where; }

namespace qel_net {
namespace {

// Bounds, in milliseconds, on the clock.
const DWORD kResolveMs = 2000;    // a host name to its addresses
const DWORD kConnectMs = 2000;    // the TCP connection, over every address tried
const DWORD kNegotiateMs = 2000;  // the server's agreement to the serial port option
const DWORD kAnswerMs = 1000;     // the server's answers to a setting or a purge
// A write that no byte leaves for this long ends with the bytes written so
// far, as a write into a line that does not drain does.
const DWORD kWriteStallMs = 100;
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
const DWORD kDrainMs = 20000;
// How often a write waiting for acknowledgements looks at the queue again:
// the system tells no one when they come.
const DWORD kQueueSliceMs = 2;
// The longest slice of a wait in which a caller other than NetRead reads the
// socket, so that a read that wants the socket back gets it soon.
const DWORD kPumpSliceMs = 10;
// Data read while no NetRead ran (an open, a setting or a purge waiting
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
const DWORD kSettleMs = 100;
// The keepalive of an idle connection: the first probe after 10 s of
// silence, then one every 5 s, and three unanswered end it: a server that
// vanished without a word (switched off, a cable pulled) is noticed within
// about 25 s of the last byte instead of never. Bytes the server leaves
// unacknowledged while its window is open end the connection after the
// drain bound too (a window it keeps shut is the send queue's drain bound's
// to notice).
const QelSocketTuning kTuning = {10, 5, 3, kDrainMs};
// A purge of a plain TCP line drops what the socket holds now: at most this
// many reads of a 4 KiB buffer (1 MiB), so a server that floods without end
// cannot hold the purge.
const int kPurgeReads = 256;
// The buffer of one read of the socket.
const size_t kSocketReadBytes = 4096;
// The negotiation replies one decode may leave (three bytes for each three
// bytes read at most), and what a stalled send may leave owed: the rest of
// those replies or of one command.
const size_t kRepliesMost = kSocketReadBytes;
const size_t kOwedMost = kRepliesMost + kComPortCommandMax;
// "[HOST]:PORT".
const size_t kServerNameSize = kHostMost + 2 + 1 + kPortDigitsMost + 1;

// The hang-up error of a line whose server took none of the host's bytes
// for the drain bound.
const int kUndrained = -1;

DWORD Code(QelSocketCondition condition) { return QelSocketCode(condition); }

// A sentence being written into a fault, cut to its room.
class Text {
public:
    Text(char* out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
    Text& operator<<(const char* words) {
        while (*words != '\0' && length_ + 1 < size_) out_[length_++] = *words++;
        out_[length_] = '\0';
        return *this;
    }
    Text& operator<<(unsigned long number) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        char reversed[24];
        for (size_t i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
        reversed[n] = '\0';
        return *this << reversed;
    }

private:
    char* out_;
    size_t size_;
    size_t length_ = 0;
};

// Records why a call fails; the sentence follows with <<.
Text Note(NetFault* fault, DWORD code) {
    fault->code = code;
    fault->unsupported = false;
    return Text(fault->text, sizeof fault->text);
}

// The system's text for a code of the socket service.
struct CodeText {
    explicit CodeText(DWORD code) { QelSocketCodeText(code, text, sizeof text); }
    char text[QEL_SOCKET_TEXT_SIZE];
};

// Milliseconds passed since `start` on GetTickCount's clock, which wraps.
DWORD Since(DWORD start) { return GetTickCount() - start; }

// The end of a bounded wait.
class Deadline {
public:
    explicit Deadline(DWORD ms) : start_(GetTickCount()), ms_(ms) {}
    DWORD Left() const {
        const DWORD passed = Since(start_);
        return passed >= ms_ ? 0 : ms_ - passed;
    }
    bool Passed() const { return Left() == 0; }
    DWORD Slice(DWORD most) const {
        const DWORD left = Left();
        return left < most ? left : most;
    }

private:
    DWORD start_;
    DWORD ms_;
};

// A critical section held for a scope.
class Held {
public:
    explicit Held(CRITICAL_SECTION* section) : section_(section) { EnterCriticalSection(section_); }
    ~Held() { LeaveCriticalSection(section_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    CRITICAL_SECTION* section_;
};

// The pump's lock: taken by whoever reads the socket, tried by callers that
// may wait otherwise. A taker that finds it held waits for its release in
// slices, each a bounded wait on the event the holder sets.
struct PumpLock {
    bool TryTake() { return __atomic_exchange_n(&held, 1, __ATOMIC_ACQUIRE) == 0; }
    void Take() {
        while (!TryTake()) WaitForSingleObject(freed, kPumpSliceMs);
    }
    void Give() {
        __atomic_store_n(&held, 0, __ATOMIC_RELEASE);
        SetEvent(freed);
    }
    int held;
    HANDLE freed;  // auto-reset
};

// The pump's lock held for a scope, taken or tried.
class Pumping {
public:
    Pumping(PumpLock& lock, bool wait) : lock_(lock) {
        owns_ = wait ? (lock_.Take(), true) : lock_.TryTake();
    }
    ~Pumping() {
        if (owns_) lock_.Give();
    }
    Pumping(const Pumping&) = delete;
    Pumping& operator=(const Pumping&) = delete;
    bool Owns() const { return owns_; }

private:
    PumpLock& lock_;
    bool owns_;
};

// Bytes held in order, up to a fixed room.
template <size_t Room>
struct Bytes {
    // Appends what fits; the bytes that did not.
    size_t Append(const void* bytes, size_t n) {
        const size_t fits = n < Room - size ? n : Room - size;
        QelCopy(data + size, bytes, fits);
        size += fits;
        return n - fits;
    }
    // Appends all of `n` (at most the room), dropping the oldest bytes past
    // the room; the bytes dropped.
    size_t AppendNewest(const uint8_t* bytes, size_t n) {
        const size_t over = size + n > Room ? size + n - Room : 0;
        DropFront(over);
        Append(bytes, n);
        return over;
    }
    void DropFront(size_t n) {
        if (n >= size) {
            size = 0;
            return;
        }
        QelMove(data, data + n, size - n);
        size -= n;
    }
    uint8_t data[Room];
    size_t size;
};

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
    uint32_t baud;
    uint8_t dataSize;
    uint8_t parity;
    uint8_t stopSize;
    uint8_t flow;
    uint8_t dtr;  // kControlDtrOn or kControlDtrOff, as confirmed or else as asked
    uint8_t rts;
    uint8_t modemState;
    uint8_t lineState;
    int owed[kPurgeData + 1];  // answers owed, by command
    int owedControl[kControlKinds];
};

}  // namespace

struct NetClient final : TelnetListener {
    void OnNegotiation(uint8_t command, uint8_t option) override;
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length,
                          bool truncated) override;
    void Record(const ComPortAnswer& answer);

    bool telnet;
    NetAddress address;
    // "HOST:PORT", for the reasons of the line's failures.
    char server[kServerNameSize];
    QelSocket* socket;

    // Held by whoever reads the socket; guards the decoder, the replies not
    // yet sent and the pending data.
    PumpLock pump;
    TelnetDecoder decoder;
    Bytes<kRepliesMost> replies;
    Bytes<kPendingMax> pending;
    unsigned int purgesSeen;
    // One read of the socket for a caller other than NetRead. The buffers
    // of a read and of a write's escaping live here rather than on the
    // stack: the DLL has no stack probes for frames over a page.
    uint8_t scratch[kSocketReadBytes];

    // Held for every send: data, commands and replies.
    CRITICAL_SECTION writeLock;
    // The unsent end of something that must go out whole (a doubled 0xFF, a
    // command) that a stalled write left: sent first by the next send.
    Bytes<kOwedMost> owed;
    // Whether `owed` holds bytes, for the reader, which sends them as soon as
    // the socket takes bytes again (SendOwed) when no write comes to.
    int owes;
    // A write's data as it goes out, escaped (scratch, above).
    uint8_t escaped[kSocketReadBytes];
    // The bytes the socket took, the part of them the server had
    // acknowledged when last seen, and when that last grew or the queue was
    // last seen empty: how long the server has taken nothing.
    unsigned long long taken;
    unsigned long long acknowledged;
    DWORD drainedAt;

    // Guards the options agreed, what the server confirmed and the purge in
    // progress; `changed` (auto-reset) is set at every answer recorded.
    CRITICAL_SECTION stateLock;
    HANDLE changed;
    TelnetOptions options;
    Confirmed confirmed;
    bool discarding;  // a purge waits for its answer
    size_t keepFrom;  // where the answer fell in the data just decoded
    // Shared without a lock (the compiler's atomics).
    unsigned int purges;
    int hungUp;
    // Why the connection ended, once hungUp is set: the socket's error, 0
    // when the server closed it, or kUndrained.
    int hangUpError;
    int stopped;  // NetStop was called
    // Received bytes the line dropped (broken subnegotiations, pending data
    // past its bound) that NetBytesLost has not handed on yet.
    unsigned long lost;

    // What a plain TCP line was last set to: kept, never sent.
    QelLineSettings local;
};

namespace {

const size_t kNoAnswer = static_cast<size_t>(-1);

bool HungUp(const NetClient& line) { return __atomic_load_n(&line.hungUp, __ATOMIC_ACQUIRE) != 0; }

void SetHungUp(NetClient& line, int error) {
    __atomic_store_n(&line.hangUpError, error, __ATOMIC_RELAXED);
    __atomic_store_n(&line.hungUp, 1, __ATOMIC_RELEASE);
}

bool Stopped(const NetClient& line) {
    return __atomic_load_n(&line.stopped, __ATOMIC_ACQUIRE) != 0;
}

void AddLost(NetClient& line, size_t bytes) {
    __atomic_fetch_add(&line.lost, static_cast<unsigned long>(bytes), __ATOMIC_RELAXED);
}

}  // namespace

void NetClient::OnNegotiation(uint8_t command, uint8_t option) {
    uint8_t reply[3];
    Held lock(&stateLock);
    const size_t n = TelnetAnswer(options, command, option, reply);
    if (n > 0) replies.Append(reply, n);
    SetEvent(changed);
}

void NetClient::OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length,
                                 bool truncated) {
    ComPortAnswer answer{};
    if (option != kOptComPort || !ParseComPortAnswer(payload, length, truncated, answer)) {
        return;
    }
    Held lock(&stateLock);
    Record(answer);
    if (answer.command != kSetControl && answer.command <= kPurgeData &&
        confirmed.owed[answer.command] > 0) {
        --confirmed.owed[answer.command];
    }
    SetEvent(changed);
}

// Takes one answer of the server into what it confirmed, under the state
// lock.
void NetClient::Record(const ComPortAnswer& answer) {
    Confirmed& c = confirmed;
    const uint8_t byte = static_cast<uint8_t>(answer.value);
    switch (answer.command) {
        case kSetBaudrate: c.baud = answer.value; break;
        case kSetDatasize: c.dataSize = byte; break;
        case kSetParity: c.parity = byte; break;
        case kSetStopsize: c.stopSize = byte; break;
        case kSetControl: {
            const ControlKind kind = KindOfControl(answer.value);
            if (kind == kFlow) c.flow = byte;
            if (kind == kDtr && answer.value != 7) c.dtr = byte;
            if (kind == kRts && answer.value != 10) c.rts = byte;
            if (c.owedControl[kind] > 0) --c.owedControl[kind];
            break;
        }
        case kNotifyModemstate: c.modemState = byte; break;
        case kNotifyLinestate: c.lineState = byte; break;
        case kPurgeData:
            // Every byte before this answer was on its way before the
            // server purged: a purge that waits for it drops them.
            if (discarding) {
                discarding = false;
                keepFrom = decoder.produced;
            }
            break;
        default: break;
    }
}

namespace {

// The bytes in the socket's send queue that the server has not acknowledged,
// with the time of the last progress brought up to date, under the write
// lock; -1 when the socket does not tell.
long SendQueue(NetClient& line) {
    const long queued = QelSocketUnacknowledged(line.socket);
    if (queued < 0) return -1;
    const unsigned long long acknowledged = line.taken - static_cast<unsigned long long>(queued);
    if (queued == 0 || acknowledged != line.acknowledged) {
        line.acknowledged = acknowledged;
        line.drainedAt = GetTickCount();
    }
    return queued;
}

// Ends a line whose server has taken nothing for the drain bound: the reads
// fail from then on, the one waiting in the socket at once, and the reader
// notes the hang-up.
void HangUpUndrained(NetClient& line) {
    SetHungUp(line, kUndrained);
    QelSocketShutdown(line.socket);
}

// Fails a call on the line with the reason its connection ended.
bool HungUpFailure(const NetClient& line, NetFault* fault) {
    const int error = __atomic_load_n(&line.hangUpError, __ATOMIC_RELAXED);
    if (error == kUndrained) {
        Note(fault, Code(kQelConditionTimedOut))
            << "the server at " << line.server << " took none of the host's bytes for "
            << static_cast<unsigned long>(kDrainMs / 1000) << " s";
    } else if (error == 0) {
        Note(fault, Code(kQelConditionReset)) << "the server at " << line.server << " hung up";
    } else {
        const DWORD code = static_cast<DWORD>(error);
        Note(fault, code) << "the connection to " << line.server << " failed ("
                          << CodeText(code).text << ")";
    }
    return false;
}

// Fails a call that a close of the line or a cancel ended.
bool CancelledCall(NetFault* fault) {
    Note(fault, Code(kQelConditionCancelled)) << "the call was cancelled";
    return false;
}

// Waits up to `wait` ms for room to send: a full queue in slices for
// acknowledgements, a full socket until it takes bytes again. False, with
// the reason noted, when the line was closed or the call cancelled.
bool AwaitRoom(NetClient& line, bool full, DWORD wait, NetFault* fault) {
    const DWORD slice = full && wait > kQueueSliceMs ? kQueueSliceMs : wait;
    const QelSocketStatus status =
        QelSocketWait(line.socket, full ? 0u : QEL_SOCKET_WRITABLE, slice, nullptr, nullptr);
    if (status == kQelSocketOk || status == kQelSocketTimedOut) return true;
    Note(fault, Code(kQelConditionCancelled)) << "the write was cancelled";
    return false;
}

// Sends one piece of what is owed or of `bytes`, as the queue's bound
// allows: the bytes the socket took (0: none now), -1 when the send failed
// (noted).
long SendPiece(NetClient& line, const uint8_t* from, size_t left, long queued, bool bounded,
               NetFault* fault) {
    if (bounded && queued >= 0) {
        const size_t room = static_cast<size_t>(kSendQueueMax - queued);
        if (left > room) left = room;
    }
    size_t put = 0;
    QelSocketFault failed;
    if (QelSocketSend(line.socket, from, left, &put, &failed) != kQelSocketOk) {
        Note(fault, failed.code) << "sending to the server at " << line.server << " failed ("
                                 << failed.text << ")";
        return -1;
    }
    return static_cast<long>(put);
}

// Sends all of `bytes` (after what is owed) within the stall bound, under
// the write lock the caller holds; `*sent` tells how many of `bytes` went
// out, also when the send failed. Data (`bounded`) also waits while the
// send queue is at its bound. False when the connection failed, the server
// has taken nothing for the drain bound, or the line was closed or the call
// cancelled.
bool SendLocked(NetClient& line, const uint8_t* bytes, size_t length, size_t* sent,
                bool bounded, NetFault* fault) {
    DWORD lastProgress = GetTickCount();
    size_t done = 0;
    bool ok = true;
    while (line.owed.size > 0 || done < length) {
        const long queued = SendQueue(line);
        if (queued > 0 && Since(line.drainedAt) >= kDrainMs) {
            HangUpUndrained(line);
            ok = HungUpFailure(line, fault);
            break;
        }
        const bool owing = line.owed.size > 0;
        const bool full = bounded && queued >= kSendQueueMax;
        const long put = full ? 0
                              : SendPiece(line, owing ? line.owed.data : bytes + done,
                                          owing ? line.owed.size : length - done, queued,
                                          bounded, fault);
        if (put < 0) {
            ok = false;
            break;
        }
        if (put > 0) {
            if (owing) {
                line.owed.DropFront(static_cast<size_t>(put));
            } else {
                done += static_cast<size_t>(put);
            }
            line.taken += static_cast<unsigned long long>(put);
            lastProgress = GetTickCount();
            continue;
        }
        const DWORD stalled = Since(lastProgress);
        if (stalled >= kWriteStallMs) break;  // success, with the bytes sent so far
        ok = AwaitRoom(line, full, kWriteStallMs - stalled, fault);
        if (!ok) break;
    }
    *sent = done;
    return ok;
}

// Tells the reader whether bytes are owed, under the write lock.
void NoteOwed(NetClient& line) {
    __atomic_store_n(&line.owes, line.owed.size > 0 ? 1 : 0, __ATOMIC_RELEASE);
}

bool Owes(const NetClient& line) { return __atomic_load_n(&line.owes, __ATOMIC_ACQUIRE) != 0; }

// Sends a command (or a reply) whole: what a stall or a cancel leaves of it
// is owed, so that the next send completes it before anything else.
bool SendCommand(NetClient& line, const uint8_t* bytes, size_t length, NetFault* fault) {
    Held lock(&line.writeLock);
    size_t sent = 0;
    const bool ok = SendLocked(line, bytes, length, &sent, false, fault);
    if (sent > 0 && sent < length) line.owed.Append(bytes + sent, length - sent);
    NoteOwed(line);
    return ok;
}

// Sends what a stalled send left owed, as far as the socket takes it now,
// without waiting: the second half of a doubled 0xFF or the rest of a
// command goes out once the server reads again, not only with the host's
// next write (which may never come).
void SendOwed(NetClient& line) {
    Held lock(&line.writeLock);
    while (line.owed.size > 0) {
        size_t put = 0;
        if (QelSocketSend(line.socket, line.owed.data, line.owed.size, &put, nullptr) !=
                kQelSocketOk ||
            put == 0) {
            break;
        }
        line.owed.DropFront(put);
        line.taken += put;
    }
    NoteOwed(line);
}

// Sends the replies that the last decode left, under the pump lock. Their
// failure is the next call's to find: the connection's end shows in every
// call after it.
void FlushReplies(NetClient& line) {
    if (line.replies.size == 0) return;
    NetFault ignored;
    SendCommand(line, line.replies.data, line.replies.size, &ignored);
    line.replies.size = 0;
}

// Leaves out of the `data` bytes just decoded those a purge in progress
// drops: all of them, or those before the server's answer to it.
size_t DropPurged(NetClient& line, uint8_t* out, size_t data) {
    Held lock(&line.stateLock);
    const size_t keep = line.keepFrom;
    if (keep == kNoAnswer || keep >= data) return 0;
    QelMove(out, out + keep, data - keep);
    return data - keep;
}

// Reads what the socket has (at most `room` bytes, without waiting) and
// decodes it into `out`, under the pump lock. The data bytes placed; -1 when
// the connection has ended.
long PumpOnce(NetClient& line, uint8_t* out, size_t room) {
    if (room == 0) return 0;
    size_t got = 0;
    QelSocketFault failed;
    const QelSocketStatus status = QelSocketReceive(line.socket, out, room, &got, &failed);
    if (status != kQelSocketOk) {
        SetHungUp(line, status == kQelSocketClosedByPeer ? 0 : static_cast<int>(failed.code));
        return -1;
    }
    if (got == 0 || !line.telnet) return static_cast<long>(got);
    bool discardAll = false;
    {
        Held lock(&line.stateLock);
        discardAll = line.discarding;
        line.keepFrom = kNoAnswer;
    }
    size_t data = TelnetDecode(line.decoder, out, got, out, line);
    if (line.decoder.bytesDropped > 0) {
        AddLost(line, line.decoder.bytesDropped);
        line.decoder.bytesDropped = 0;
    }
    FlushReplies(line);
    if (discardAll) data = DropPurged(line, out, data);
    return static_cast<long>(data);
}

// A new purge drops what is pending, under the pump lock.
void TakePurges(NetClient& line) {
    const unsigned int purges = __atomic_load_n(&line.purges, __ATOMIC_ACQUIRE);
    if (purges != line.purgesSeen) {
        line.purgesSeen = purges;
        line.pending.size = 0;
    }
}

// Reads the socket for a caller other than NetRead, waiting up to `ms` for
// it, the data going to the pending buffer, whose oldest bytes past its bound
// are dropped and counted, under the pump lock. False when the connection
// ended, the line was closed or the call cancelled.
bool PumpToPending(NetClient& line, DWORD ms) {
    TakePurges(line);
    const QelSocketStatus status =
        QelSocketWait(line.socket, QEL_SOCKET_READABLE, ms, nullptr, nullptr);
    if (status == kQelSocketTimedOut) return true;
    if (status != kQelSocketOk) return false;
    static_assert(kSocketReadBytes <= kPendingMax, "a read fits in the pending data");
    const long got = PumpOnce(line, line.scratch, sizeof line.scratch);
    if (got < 0) return false;
    AddLost(line, line.pending.AppendNewest(line.scratch, static_cast<size_t>(got)));
    return true;
}

// Watches a new connection for the settle bound, reading what comes to the
// pending buffer. False when the server ended it meanwhile (or the line was
// closed, or the open cancelled): the open fails.
bool Settles(NetClient& line) {
    const Deadline deadline(kSettleMs);
    Pumping pump(line.pump, true);
    for (;;) {
        if (deadline.Passed()) return !HungUp(line);
        if (!PumpToPending(line, deadline.Slice(kPumpSliceMs))) return false;
    }
}

// Waits up to `ms` for `done` (tested under the state lock) to hold, reading
// the socket itself while no one else does, and waking when the one who
// does records an answer. False when the bound ran out first, the connection
// ended, the line was closed or the call cancelled.
template <typename Done>
bool AwaitServer(NetClient& line, DWORD ms, Done done) {
    const Deadline deadline(ms);
    for (;;) {
        {
            Held lock(&line.stateLock);
            if (done()) return true;
        }
        if (deadline.Passed() || HungUp(line)) return false;
        const DWORD slice = deadline.Slice(kPumpSliceMs);
        {
            Pumping pump(line.pump, false);
            if (pump.Owns()) {
                if (!PumpToPending(line, slice)) return false;
                continue;
            }
        }
        if (Stopped(line) || QelSocketTakeCancel(line.socket)) return false;
        WaitForSingleObject(line.changed, slice);
    }
}

bool SendComPort(NetClient& line, uint8_t command, uint32_t value, size_t valueBytes,
                 NetFault* fault) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint8_t out[kComPortCommandMax];
    const size_t n = ComPortCommand(command, bytes + 4 - valueBytes, valueBytes, out);
    return SendCommand(line, out, n, fault);
}

void Owe(NetClient& line, uint8_t command, ControlKind kind = kOtherControl) {
    Held lock(&line.stateLock);
    if (command == kSetControl) {
        ++line.confirmed.owedControl[kind];
    } else {
        ++line.confirmed.owed[command];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

namespace {

uint8_t ParityCode(BYTE parity) {
    switch (parity) {
        case kQelParityNone: return kParityNone;
        case kQelParityOdd: return kParityOdd;
        case kQelParityEven: return kParityEven;
        case kQelParityMark: return kParityMark;
        case kQelParitySpace: return kParitySpace;
        default: return 0;
    }
}

BYTE LineParity(uint8_t code) {
    switch (code) {
        case kParityOdd: return kQelParityOdd;
        case kParityEven: return kQelParityEven;
        case kParityMark: return kQelParityMark;
        case kParitySpace: return kQelParitySpace;
        default: return kQelParityNone;
    }
}

uint8_t StopCode(BYTE stopBits) {
    switch (stopBits) {
        case kQelStopOne: return kStopOne;
        case kQelStopTwo: return kStopTwo;
        case kQelStopOneAndHalf: return kStopOneAndHalf;
        default: return 0;
    }
}

BYTE LineStop(uint8_t code) {
    return code == kStopTwo ? kQelStopTwo : code == kStopOneAndHalf ? kQelStopOneAndHalf : kQelStopOne;
}

// The flow control asked of the server (SET-CONTROL); 0 for no QEL_FLOW_
// value.
uint8_t FlowCode(BYTE flow) {
    switch (flow) {
        case QEL_FLOW_NONE: return kControlNoFlow;
        case QEL_FLOW_RTS_CTS: return kControlHardwareFlow;
        case QEL_FLOW_XON_XOFF: return kControlXonXoffFlow;
        default: return 0;
    }
}

// The settings a server confirmed, as "57600 8N1".
void Confirmation(Text& text, const Confirmed& c) {
    static const char kParities[] = "?NOEMS";
    const char parity[2] = {c.parity < sizeof kParities - 1 ? kParities[c.parity] : '?', '\0'};
    const char* stop = c.stopSize == 1 ? "1" : c.stopSize == 2 ? "2" : c.stopSize == 3 ? "1.5" : "?";
    text << static_cast<unsigned long>(c.baud) << " " << static_cast<unsigned long>(c.dataSize)
         << parity << stop;
}

// Fails a setting the server did not take, with what it answered, under
// the state lock.
bool SettingRefused(const NetClient& line, bool answered, uint8_t flow, NetFault* fault) {
    if (!answered) {
        Note(fault, Code(kQelConditionTimedOut))
            << "the server at " << line.server << " did not answer within "
            << static_cast<unsigned long>(kAnswerMs) << " ms";
    } else if (line.confirmed.flow != flow) {
        Note(fault, Code(kQelConditionInvalid))
            << "the server at " << line.server
            << (flow == kControlNoFlow ? " kept flow control on" : " did not take the flow control");
    } else {
        Text text = Note(fault, Code(kQelConditionInvalid));
        text << "the server at " << line.server << " answered ";
        Confirmation(text, line.confirmed);
    }
    return false;
}

// Refuses a control that this kind of line does not have.
bool Unsupported(NetFault* fault) {
    Note(fault, Code(kQelConditionInvalid));
    fault->unsupported = true;
    return false;
}

// The codes of settings asked, checked.
struct Codes {
    uint8_t parity;
    uint8_t stop;
    uint8_t flow;
    uint8_t dtr;
    uint8_t rts;
};

bool ReadCodes(const QelLineSettings& s, Codes* codes) {
    codes->parity = ParityCode(s.parity);
    codes->stop = StopCode(s.stopBits);
    codes->flow = FlowCode(s.flow);
    codes->dtr = s.dtr ? kControlDtrOn : kControlDtrOff;
    codes->rts = s.rts ? kControlRtsOn : kControlRtsOff;
    return s.rate != 0 && s.dataBits >= 5 && s.dataBits <= 8 && codes->parity != 0 &&
           codes->stop != 0 && codes->flow != 0;
}

// Sends the settings' commands, the answers owed counted first.
bool SendSettings(NetClient& line, const QelLineSettings& s, const Codes& k, NetFault* fault) {
    Owe(line, kSetBaudrate);
    Owe(line, kSetDatasize);
    Owe(line, kSetParity);
    Owe(line, kSetStopsize);
    Owe(line, kSetControl, kFlow);
    {
        // Shown as asked until the server answers, as the modem lines' are.
        Held lock(&line.stateLock);
        line.confirmed.dtr = k.dtr;
        line.confirmed.rts = k.rts;
    }
    return SendComPort(line, kSetBaudrate, s.rate, 4, fault) &&
           SendComPort(line, kSetDatasize, s.dataBits, 1, fault) &&
           SendComPort(line, kSetParity, k.parity, 1, fault) &&
           SendComPort(line, kSetStopsize, k.stop, 1, fault) &&
           SendComPort(line, kSetControl, k.flow, 1, fault) &&
           SendComPort(line, kSetControl, k.dtr, 1, fault) &&
           // Under hardware flow control the server moves RTS.
           (k.flow == kControlHardwareFlow || SendComPort(line, kSetControl, k.rts, 1, fault));
}

}  // namespace

void NetGetSettings(NetClient* line, QelLineSettings* held) {
    Held lock(&line->stateLock);
    if (!line->telnet) {
        *held = line->local;
        return;
    }
    const Confirmed& c = line->confirmed;
    held->rate = c.baud;
    held->dataBits = c.dataSize;
    held->parity = LineParity(c.parity);
    held->stopBits = LineStop(c.stopSize);
    held->flow = c.flow == kControlHardwareFlow   ? QEL_FLOW_RTS_CTS
                 : c.flow == kControlXonXoffFlow ? QEL_FLOW_XON_XOFF
                                                 : QEL_FLOW_NONE;
    held->dtr = c.dtr == kControlDtrOff ? 0 : 1;
    held->rts = c.rts == kControlRtsOff ? 0 : 1;
}

bool NetConfigure(NetClient* line, const QelLineSettings& asked, NetFault* fault) {
    Codes k{};
    if (!ReadCodes(asked, &k)) {
        Note(fault, Code(kQelConditionInvalid));
        return false;
    }
    if (!line->telnet) {
        // A plain TCP line has no one to carry flow control to.
        if (k.flow != kControlNoFlow) return Unsupported(fault);
        Held lock(&line->stateLock);
        line->local = asked;
        return true;
    }
    if (!SendSettings(*line, asked, k, fault)) return HungUp(*line) ? HungUpFailure(*line, fault) : false;
    const Confirmed& c = line->confirmed;
    const bool answered = AwaitServer(*line, kAnswerMs, [&c] {
        return c.owed[kSetBaudrate] == 0 && c.owed[kSetDatasize] == 0 && c.owed[kSetParity] == 0 &&
               c.owed[kSetStopsize] == 0 && c.owedControl[kFlow] == 0;
    });
    Held lock(&line->stateLock);
    if (!answered) {
        // A server that stays silent owes nothing any more: the next
        // setting waits for its own answers only.
        Confirmed& owed = line->confirmed;
        for (int& n : owed.owed) n = 0;
        owed.owedControl[kFlow] = 0;
        return HungUp(*line) ? HungUpFailure(*line, fault) : SettingRefused(*line, false, 0, fault);
    }
    const bool took = c.baud == asked.rate && c.dataSize == asked.dataBits && c.parity == k.parity &&
                      c.stopSize == k.stop && c.flow == k.flow;
    return took ? true : SettingRefused(*line, true, k.flow, fault);
}

bool NetSetModem(NetClient* line, QelModemLine which, bool on, NetFault* fault) {
    const bool isDtr = which == kQelDtr;
    const uint8_t code = isDtr ? (on ? kControlDtrOn : kControlDtrOff)
                               : (on ? kControlRtsOn : kControlRtsOff);
    {
        Held lock(&line->stateLock);
        if (!line->telnet) {
            (isDtr ? line->local.dtr : line->local.rts) = on ? 1 : 0;
            return true;
        }
        // Shown as asked until the server answers: servers on lines without
        // modem lines never do.
        (isDtr ? line->confirmed.dtr : line->confirmed.rts) = code;
    }
    return SendComPort(*line, kSetControl, code, 1, fault);
}

bool NetSetBreak(NetClient* line, bool on, NetFault* fault) {
    // Only a server carries a break; a plain TCP line has none.
    if (!line->telnet) return Unsupported(fault);
    return SendComPort(*line, kSetControl, on ? kControlBreakOn : kControlBreakOff, 1, fault);
}

namespace {

// Drops what a plain TCP line has received: the pending bytes by the next
// reader of the socket, and what the socket holds now here. A read that has
// the socket waits in it because it is empty.
bool PurgeRaw(NetClient& line) {
    __atomic_fetch_add(&line.purges, 1u, __ATOMIC_ACQ_REL);
    Pumping pump(line.pump, false);
    if (!pump.Owns()) return true;
    TakePurges(line);
    for (int i = 0; i < kPurgeReads; ++i) {
        if (PumpOnce(line, line.scratch, sizeof line.scratch) <= 0) break;
    }
    return true;
}

}  // namespace

bool NetPurge(NetClient* line, bool input, bool output, NetFault* fault) {
    if (!input && !output) return true;
    if (!line->telnet) return input ? PurgeRaw(*line) : true;
    if (input) {
        Held lock(&line->stateLock);
        line->discarding = true;
        __atomic_fetch_add(&line->purges, 1u, __ATOMIC_ACQ_REL);
    }
    Owe(*line, kPurgeData);
    const uint8_t what = input && output ? kPurgeBoth : input ? kPurgeReceived : kPurgeToSend;
    if (!SendComPort(*line, kPurgeData, what, 1, fault)) return false;
    const Confirmed& c = line->confirmed;
    const bool answered = AwaitServer(*line, kAnswerMs, [&c] { return c.owed[kPurgeData] == 0; });
    Held lock(&line->stateLock);
    if (!answered) {
        // No answer: stop dropping, or the line would stay deaf.
        line->discarding = false;
        line->confirmed.owed[kPurgeData] = 0;
        Note(fault, Code(kQelConditionTimedOut))
            << "the server at " << line->server << " did not answer within "
            << static_cast<unsigned long>(kAnswerMs) << " ms";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reads and writes

namespace {

// Whether the connection is still there, for a read of no bytes: it takes
// nothing from the line and never waits for the read beside it, which would
// see the end itself. Looks at the socket only while no one reads it, and
// then without consuming a byte.
bool Answers(NetClient& line) {
    if (HungUp(line)) return false;
    Pumping pump(line.pump, false);
    if (!pump.Owns()) return true;
    if (!QelSocketConnected(line.socket)) {
        SetHungUp(line, 0);
        return false;
    }
    return true;
}

// Hands on pending data, under the pump lock: the bytes placed.
DWORD TakePending(NetClient& line, uint8_t* out, DWORD size) {
    const size_t n = line.pending.size < size ? line.pending.size : size;
    QelCopy(out, line.pending.data, n);
    line.pending.DropFront(n);
    return static_cast<DWORD>(n);
}

}  // namespace

bool NetRead(NetClient* line, void* buffer, DWORD size, DWORD waitMs, DWORD* got,
             NetFault* fault) {
    auto* out = static_cast<uint8_t*>(buffer);
    *got = 0;
    if (size == 0) return Answers(*line) ? true : HungUpFailure(*line, fault);
    const Deadline deadline(waitMs);
    Pumping pump(line->pump, true);
    TakePurges(*line);
    for (;;) {
        if (Stopped(*line)) return CancelledCall(fault);
        if (line->pending.size > 0) {
            *got = TakePending(*line, out, size);
            return true;
        }
        if (HungUp(*line)) return HungUpFailure(*line, fault);
        const long n = PumpOnce(*line, out, size);
        if (n < 0) return HungUpFailure(*line, fault);
        if (n > 0) {
            *got = static_cast<DWORD>(n);
            return true;
        }
        if (waitMs == 0 || deadline.Passed()) return true;
        const unsigned what = QEL_SOCKET_READABLE | (Owes(*line) ? QEL_SOCKET_WRITABLE : 0u);
        unsigned ready = 0;
        const QelSocketStatus status =
            QelSocketWait(line->socket, what, deadline.Left(), &ready, nullptr);
        if (status != kQelSocketOk && status != kQelSocketTimedOut) return CancelledCall(fault);
        if (ready & QEL_SOCKET_WRITABLE) SendOwed(*line);
        TakePurges(*line);
    }
}

namespace {

// Fails a write that SendLocked ended (it noted why): the connection failed
// or the server stopped taking bytes (a hang-up), or a close or a cancel
// came.
bool WriteFailure(const NetClient& line, NetFault* fault) {
    return HungUp(line) ? HungUpFailure(line, fault) : false;
}

// Writes data escaped a piece at a time, under the write lock. A stall or a
// cancel that cuts a doubled 0xFF in two leaves its second half owed, and
// the byte counts as written.
bool WriteEscaped(NetClient& line, const uint8_t* bytes, DWORD count, DWORD* written,
                  NetFault* fault) {
    DWORD done = 0;
    while (done < count) {
        size_t taken = 0;
        const size_t n = TelnetEscape(bytes + done, count - done, line.escaped,
                                      sizeof line.escaped, &taken);
        size_t sent = 0;
        const bool ok = SendLocked(line, line.escaped, n, &sent, true, fault);
        if (ok && sent == n) {
            done += static_cast<DWORD>(taken);
            continue;
        }
        // The input bytes whose encoding left, the last one perhaps in half.
        size_t at = 0;
        while (at < sent) {
            const bool doubled = bytes[done] == kIac;
            if (doubled && at + 1 == sent) line.owed.Append(&kIac, 1);
            at += doubled ? 2 : 1;
            ++done;
        }
        *written = done;
        return ok ? true : WriteFailure(line, fault);
    }
    *written = done;
    return true;
}

}  // namespace

bool NetWrite(NetClient* line, const void* buffer, DWORD count, DWORD* written,
              NetFault* fault) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Held lock(&line->writeLock);
    // A line that hung up takes nothing more: every write fails, as on an
    // adapter that was unplugged.
    *written = 0;
    if (HungUp(*line)) return HungUpFailure(*line, fault);
    if (line->telnet) {
        const bool ok = WriteEscaped(*line, bytes, count, written, fault);
        NoteOwed(*line);
        return ok;
    }
    size_t sent = 0;
    const bool ok = SendLocked(*line, bytes, count, &sent, true, fault);
    *written = static_cast<DWORD>(sent);
    return ok ? true : WriteFailure(*line, fault);
}

void NetQueues(NetClient* line, DWORD* in, DWORD* out) {
    const long received = QelSocketReceivable(line->socket);
    const long unacknowledged = QelSocketUnacknowledged(line->socket);
    *in = received > 0 ? static_cast<DWORD>(received) : 0;
    *out = unacknowledged > 0 ? static_cast<DWORD>(unacknowledged) : 0;
}

DWORD NetBytesLost(NetClient* line) {
    const unsigned long lost = __atomic_exchange_n(&line->lost, 0ul, __ATOMIC_RELAXED);
    return lost < 0xFFFFFFFFul ? static_cast<DWORD>(lost) : 0xFFFFFFFFu;
}

bool NetIsTelnet(const NetClient* line) { return line->telnet; }

// ---------------------------------------------------------------------------
// Opening and closing

namespace {

// Fails the open with its reason.
bool OpenFails(NetFault* fault, DWORD code, const char* a, const char* b = "",
               const char* c = "") {
    Note(fault, code) << a << b << c;
    return false;
}

// The server ended a connection the open had not finished.
bool OpenHungUp(const NetClient& line, NetFault* fault) {
    return OpenFails(fault, Code(kQelConditionReset), "the server at ", line.server,
                     " hung up at once (busy? another client may hold its port)");
}

// Whether a wait for the server that began at `start` ended before its
// bound `ms` without what it waited for: a cancel or a close of the line
// ended it.
bool EndedEarly(DWORD start, DWORD ms) { return Since(start) < ms; }

// Fails an open that the server's refusal of the serial port option ends.
bool ComPortRefused(const NetClient& line, DWORD code, NetFault* fault) {
    Note(fault, code) << "the server at " << line.server
                      << " does not take the serial port control option (for plain "
                         "bytes, open tcp://"
                      << line.server << ")";
    return false;
}

// Asks what the line is set to, so that NetGetSettings tells it before the
// first setting (a value of 0 asks), and awaits the answers, so that none
// is taken for the answer to a setting that follows; a server that answers
// no query owes nothing.
bool AskSettings(NetClient& line, NetFault* fault) {
    const uint8_t queries[] = {kSetBaudrate, kSetDatasize, kSetParity, kSetStopsize};
    for (uint8_t command : queries) {
        Owe(line, command);
        if (!SendComPort(line, command, 0, command == kSetBaudrate ? 4 : 1, fault)) {
            return OpenHungUp(line, fault);
        }
    }
    const Confirmed& c = line.confirmed;
    const DWORD asked = GetTickCount();
    if (!AwaitServer(line, kAnswerMs, [&c] {
            return c.owed[kSetBaudrate] == 0 && c.owed[kSetDatasize] == 0 &&
                   c.owed[kSetParity] == 0 && c.owed[kSetStopsize] == 0;
        })) {
        if (HungUp(line)) return OpenHungUp(line, fault);
        if (EndedEarly(asked, kAnswerMs)) {
            return OpenFails(fault, Code(kQelConditionCancelled), "the open was cancelled");
        }
        Held lock(&line.stateLock);
        for (int& owed : line.confirmed.owed) owed = 0;
    }
    return true;
}

// Agrees on the serial port option with the server and asks what the line
// is set to, within the bounds.
bool StartTelnet(NetClient& line, NetFault* fault) {
    uint8_t start[kTelnetStartMax];
    size_t n = 0;
    {
        Held lock(&line.stateLock);
        n = TelnetStart(line.options, true, start);
    }
    if (!SendCommand(line, start, n, fault)) return OpenHungUp(line, fault);
    // The server must take the serial port option: without it the line's
    // settings would go nowhere.
    const DWORD sent = GetTickCount();
    const bool agreed = AwaitServer(line, kNegotiateMs, [&line] {
        return line.options.comPortRefused || TelnetLocal(line.options, kOptComPort);
    });
    if (HungUp(line)) return OpenHungUp(line, fault);
    if (!agreed && EndedEarly(sent, kNegotiateMs)) {
        return OpenFails(fault, Code(kQelConditionCancelled), "the open was cancelled");
    }
    if (!agreed) return ComPortRefused(line, Code(kQelConditionTimedOut), fault);
    {
        Held lock(&line.stateLock);
        if (line.options.comPortRefused) {
            return ComPortRefused(line, Code(kQelConditionProtocol), fault);
        }
    }
    return AskSettings(line, fault);
}

// Fails a connect with its reason.
bool ConnectFails(const NetClient& line, QelSocketStatus status, const QelSocketFault& failed,
                  NetFault* fault) {
    const char* host = line.address.host;
    switch (status) {
        case kQelSocketUnresolved:
            Note(fault, failed.code) << "cannot resolve " << host << " (" << failed.text << ")";
            return false;
        case kQelSocketResolveTimedOut:
            Note(fault, failed.code) << "cannot resolve " << host << ": no answer within "
                                     << static_cast<unsigned long>(kResolveMs / 1000) << " s";
            return false;
        case kQelSocketTimedOut:
            Note(fault, failed.code) << "no server answers at " << line.server << " within "
                                     << static_cast<unsigned long>(kConnectMs / 1000) << " s";
            return false;
        case kQelSocketFailed:
            Note(fault, failed.code) << "no server answers at " << line.server << " ("
                                     << failed.text << ")";
            return false;
        default:
            return OpenFails(fault, Code(kQelConditionCancelled), "the open was cancelled");
    }
}

// "HOST:PORT" of an address, as the reasons of failures name it, an IPv6
// host in brackets.
void NameServer(NetClient& line) {
    bool v6 = false;
    for (const char* c = line.address.host; *c != '\0'; ++c) v6 = v6 || *c == ':';
    Text(line.server, sizeof line.server)
        << (v6 ? "[" : "") << line.address.host << (v6 ? "]:" : ":") << line.address.port;
}

// Sets up the line's locks and events; false when the system has none to
// give.
bool Prepare(NetClient& line) {
    InitializeCriticalSection(&line.writeLock);
    InitializeCriticalSection(&line.stateLock);
    line.changed = CreateEventA(nullptr, 0, 0, nullptr);
    line.pump.freed = CreateEventA(nullptr, 0, 0, nullptr);
    TelnetReset(line.decoder);
    line.keepFrom = kNoAnswer;
    NameServer(line);
    return line.changed != nullptr && line.pump.freed != nullptr;
}

// Frees what Prepare and NetCreate set up.
void Release(NetClient* line) {
    QelSocketClose(line->socket);
    if (line->changed != nullptr) CloseHandle(line->changed);
    if (line->pump.freed != nullptr) CloseHandle(line->pump.freed);
    DeleteCriticalSection(&line->writeLock);
    DeleteCriticalSection(&line->stateLock);
    line->~NetClient();
    QelFree(line);
}

}  // namespace

NetClient* NetCreate(const char* path, NetFault* fault) {
    NetAddress address;
    const char* wrong = "";
    if (!ParseNetworkPath(path, address, &wrong)) {
        Note(fault, Code(kQelConditionInvalid))
            << "not a network path: " << path << " (" << wrong
            << "; give rfc2217://HOST:PORT or tcp://HOST:PORT)";
        return nullptr;
    }
    void* block = QelAlloc(sizeof(NetClient));
    if (block == nullptr) {
        const DWORD code = Code(kQelConditionNoMemory);
        Note(fault, code) << "cannot open " << path << " (" << CodeText(code).text << ")";
        return nullptr;
    }
    QelFill(block, 0, sizeof(NetClient));
    auto* line = new (block) NetClient();
    line->telnet = address.telnet;
    line->address = address;
    QelSocketFault failed;
    line->socket = QelSocketCreate(&failed);
    const bool ready = Prepare(*line);
    if (line->socket == nullptr || !ready) {
        const DWORD code = line->socket == nullptr ? failed.code : Code(kQelConditionNoMemory);
        Note(fault, code) << "cannot open " << path << " (" << CodeText(code).text << ")";
        Release(line);
        return nullptr;
    }
    return line;
}

bool NetConnect(NetClient* line, NetFault* fault) {
    QelSocketFault failed;
    const QelSocketStatus status = QelSocketConnect(
        line->socket, line->address.host, line->address.port, kResolveMs, kConnectMs, &kTuning,
        &failed);
    if (status != kQelSocketOk) return ConnectFails(*line, status, failed, fault);
    line->drainedAt = GetTickCount();
    if (line->telnet && !StartTelnet(*line, fault)) return false;
    if (Settles(*line)) return true;
    if (HungUp(*line)) return OpenHungUp(*line, fault);
    return OpenFails(fault, Code(kQelConditionCancelled), "the open was cancelled");
}

void NetCancel(NetClient* line) { QelSocketCancel(line->socket); }

void NetStop(NetClient* line) {
    __atomic_store_n(&line->stopped, 1, __ATOMIC_RELEASE);
    QelSocketStop(line->socket);
}

void NetClose(NetClient* line) {
    if (line != nullptr) Release(line);
}

}  // namespace qel_net
