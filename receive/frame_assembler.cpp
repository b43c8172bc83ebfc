// The frame assembler (see frame_assembler.h for the rules).
#include "receive/frame_assembler.h"

#include "platform/core_primitives.h"
#include "port/object_state.h"
#include "qel_uart/qel_uart.h"

namespace {

// Bytes 8 and 9 of a frame: its total length, high byte first.
unsigned int Declared(const unsigned char* frame) {
    return (static_cast<unsigned int>(frame[8]) << 8) | frame[9];
}

bool FrameLength(unsigned int declared) {
    return declared >= QEL_FRAME_MIN && declared <= QEL_FRAME_MAX;
}

// The bytes under examination: a read in place, or the store with the read
// appended.
struct View {
    unsigned char* bytes;
    unsigned int length;
    bool inStore;
    // Whether bytes that cannot begin a frame ask for a resend: not among
    // the later bytes of a frame that declared more than 1024.
    bool mayAskResend;
};

// Keeps view[from, end) in the store for the next read. Nothing of the view
// is handed out, so the bytes may move to the front of the store.
void Keep(QelAssemblerState& a, const View& v, unsigned int from) {
    const unsigned int count = v.length - from;
    if (count > 0) QelMove(a.store, v.bytes + from, count);
    a.start = 0;
    a.length = static_cast<unsigned short>(count);
}

// The frame view[at, at + length) is complete; what follows it is examined
// by the next call. Bytes of a read in place are handed back; bytes in the
// store stay there, behind the frame, until the caller has taken it.
void Deliver(QelAssemblerState& a, const View& v, unsigned int at, unsigned int length,
             QelAssembly& r) {
    r.frame = v.bytes + at;
    r.frameLength = static_cast<unsigned short>(length);
    const unsigned int end = at + length;
    a.start = 0;
    a.length = 0;
    a.retained = 0;
    if (end >= v.length) {
        // A frame gathered in the store that ends the bytes so far stays
        // there: if the next read shows it false, the search looks inside it.
        if (v.inStore) {
            a.start = static_cast<unsigned short>(at);
            a.retained = static_cast<unsigned short>(length);
        }
        return;
    }
    r.more = 1;
    if (v.inStore) {
        a.start = static_cast<unsigned short>(end);
        a.length = static_cast<unsigned short>(v.length - end);
    } else {
        r.next = v.bytes + end;
        r.nextLength = static_cast<unsigned short>(v.length - end);
    }
}

// Whether a start byte at `at` may begin a frame: its length field says 12
// to 1024, or has not arrived yet.
bool MayBeginFrame(const View& v, unsigned int at) {
    return v.length - at < 10 || FrameLength(Declared(v.bytes + at));
}

// Whether a chain of two or more frames that begins at a start byte inside
// (at, end) lands exactly on `end`: then those frames lie in step with the
// one at `end`, and `at` is a body byte before them whose length field
// happened to point at `end` too (short frames make that likelier, since
// more frame starts lie within reach of a random length). A single frame
// inside landing on `end` tells nothing: as often it is a body byte of the
// frame at `at` whose length points at that frame's end.
bool ChainInsideLandsOn(const View& v, unsigned int at, unsigned int end) {
    for (unsigned int inner = at + 1; inner < end; ++inner) {
        if (v.bytes[inner] != QEL_FRAME_START) continue;
        unsigned int link = inner;
        int hops = 0;
        while (link < end && v.bytes[link] == QEL_FRAME_START && link + 10 <= v.length) {
            const unsigned int declared = Declared(v.bytes + link);
            if (!FrameLength(declared)) break;
            link += declared;
            ++hops;
        }
        if (link == end && hops >= 2) return true;
    }
    return false;
}

// Searches view[from, end) for the next frame: the first 0x7E whose length
// field says 12 to 1024 and whose declared end holds another start byte that
// may begin a frame, with no chain of frames inside it that lands there too.
// A start whose end has not arrived yet is kept with the bytes behind it,
// and so is a 0x7E whose length field has not arrived; the bytes before it
// are dropped.
void Search(QelAssemblerState& a, const View& v, unsigned int from, QelAssembly& r) {
    a.inStep = 0;
    unsigned int at = from;
    for (;;) {
        const unsigned int begin = at;
        while (at < v.length && v.bytes[at] != QEL_FRAME_START) ++at;
        r.dropped += at - begin;
        if (at == v.length) {
            a.start = 0;
            a.length = 0;
            return;
        }
        if (v.length - at < 10) break;
        const unsigned int declared = Declared(v.bytes + at);
        if (FrameLength(declared)) {
            const unsigned int end = at + declared;
            if (end >= v.length) break;
            if (v.bytes[end] == QEL_FRAME_START && MayBeginFrame(v, end) &&
                !ChainInsideLandsOn(v, at, end)) {
                a.inStep = 1;
                r.found = 1;
                Deliver(a, v, at, declared, r);
                return;
            }
        }
        ++r.dropped;
        ++at;
    }
    Keep(a, v, at);
}

// In step: the view begins where a frame must begin.
void InStep(QelAssemblerState& a, const View& v, QelAssembly& r) {
    const unsigned char* bytes = v.bytes;
    if (bytes[0] != QEL_FRAME_START) {
        // Reached only with nothing held, since a frame held in part begins
        // with a start byte: bytes that cannot begin a frame. The device is
        // asked for the last frame again, unless these are the later bytes
        // of a frame that declared more than 1024.
        r.resend = v.mayAskResend ? 1 : 0;
        ++r.dropped;
        Search(a, v, 1, r);
        return;
    }
    if (v.length < QEL_FRAME_MIN) {
        Keep(a, v, 0);
        return;
    }
    const unsigned int declared = Declared(bytes);
    if (!FrameLength(declared)) {
        // No frame of this line. The later bytes of one that declared more
        // than 1024 ask for no resend; a frame among them is found again.
        if (declared > v.length) {
            a.oversizeLeft = static_cast<unsigned short>(declared - v.length);
        }
        ++r.dropped;
        Search(a, v, 1, r);
        return;
    }
    if (v.length < declared) {
        Keep(a, v, 0);
        return;
    }
    // Complete. When bytes follow in the same read, they must begin the next
    // frame; otherwise this frame was cut short and joined to the next one,
    // whose start lies inside it.
    if (v.length == declared || bytes[declared] == QEL_FRAME_START) {
        Deliver(a, v, 0, declared, r);
        return;
    }
    r.shownFalse = 1;
    ++r.dropped;
    Search(a, v, 1, r);
}

// Moves the bytes kept to the front of the store, once the caller has taken
// the frame that lay before them.
void Compact(QelAssemblerState& a) {
    if (a.start == 0) return;
    const unsigned int count = a.length > 0 ? a.length : a.retained;
    if (count > 0) QelMove(a.store, a.store + a.start, count);
    a.start = 0;
}

// The read that follows a frame delivered from the store begins with a byte
// that begins no frame: that frame was one cut short and joined to the next,
// and the join ended where a read ended. It cannot be taken back, but the
// frame the join ran into lies inside it: the search looks there first. Its
// bytes made a frame, so those the search passes over are not counted as
// dropped.
void SearchInsideDelivered(QelAssemblerState& a, View v, const unsigned char* bytes,
                           unsigned int length, QelAssembly& r) {
    const unsigned int delivered = a.retained;
    a.retained = 0;
    QelCopy(a.store + delivered, bytes, length);
    v = {a.store, delivered + length, true, v.mayAskResend};
    r.resend = v.mayAskResend ? 1 : 0;
    Search(a, v, 1, r);
    const unsigned int firstKept =
        r.frame != nullptr ? static_cast<unsigned int>(r.frame - v.bytes) : v.length - a.length;
    const unsigned int passed = (firstKept < delivered ? firstKept : delivered) - 1;
    r.dropped -= passed < r.dropped ? passed : r.dropped;
}

}  // namespace

void QelResetAssembler(QelAssemblerState& a) {
    a.start = 0;
    a.length = 0;
    a.inStep = 0;
    a.stale = 0;
    a.oversizeLeft = 0;
    a.retained = 0;
}

QelAssembly QelAssemble(QelAssemblerState& a, unsigned char* bytes, unsigned int length) {
    QelAssembly r = {};
    Compact(a);
    View v = {bytes, length, false, a.oversizeLeft == 0};
    if (bytes == nullptr || length == 0) {
        // The rest of a read, left in the store by the call before.
        if (a.length == 0) return r;
        v = {a.store, a.length, true, v.mayAskResend};
    } else {
        if (length > QEL_READ_MAX) length = QEL_READ_MAX;
        v.length = length;
        a.oversizeLeft = static_cast<unsigned short>(a.oversizeLeft > length ? a.oversizeLeft - length : 0);
        // A frame held in part after a quiet line: a read that begins with a
        // start byte begins a new frame, one that does not continues it.
        if (a.inStep && a.length > 0 && a.stale && bytes[0] == QEL_FRAME_START) {
            r.dropped += a.length;
            r.givenUp = 1;
            a.length = 0;
        }
        a.stale = 0;
        if (a.retained > 0) {
            if (a.inStep && a.length == 0 && bytes[0] != QEL_FRAME_START) {
                SearchInsideDelivered(a, v, bytes, length, r);
                return r;
            }
            a.retained = 0;
        }
        if (a.length > sizeof a.store - length) {
            // Only a caller that left a result's rest unexamined gets here
            // (the reader never does): that rest is given up rather than
            // written past the store.
            r.dropped += a.length;
            a.length = 0;
            a.inStep = 0;
        }
        if (a.length > 0) {
            // What is kept across reads is at most one frame's worth, so a
            // whole read fits behind it.
            QelCopy(a.store + a.length, bytes, length);
            v = {a.store, static_cast<unsigned int>(a.length + length), true, v.mayAskResend};
        }
    }
    a.length = 0;
    if (a.inStep) {
        InStep(a, v, r);
    } else {
        // Searching with nothing held, bytes that cannot begin a frame ask
        // for the last frame again, as they do in step.
        if (!v.inStore && v.bytes[0] != QEL_FRAME_START && v.mayAskResend) r.resend = 1;
        Search(a, v, 0, r);
    }
    return r;
}

QelAssembly QelAssembleQuiet(QelAssemblerState& a) {
    QelAssembly r = {};
    Compact(a);
    a.retained = 0;
    if (a.inStep) {
        if (a.length > 0) a.stale = 1;
        return r;
    }
    // Searching: a start whose declared end is where the line went quiet is
    // confirmed by the quiet. One whose end has not come yet is held as a
    // frame in part that the line went quiet in: the next read continues it
    // unless that read begins a frame. Either way the assembler is in step:
    // after a quiet line the next start byte begins a frame.
    const View v = {a.store, a.length, true, false};
    a.inStep = 1;
    if (v.length >= QEL_FRAME_MIN && Declared(v.bytes) == v.length && FrameLength(v.length)) {
        r.found = 1;
        a.stale = 0;
        Deliver(a, v, 0, v.length, r);
        return r;
    }
    a.stale = a.length > 0 ? 1 : 0;
    return r;
}

bool QelAssemblerWaitsForQuiet(const QelAssemblerState& a) {
    return !a.inStep || (a.length > 0 && !a.stale);
}

unsigned int QelAssemblerLacks(const QelAssemblerState& a) {
    if (a.length == 0) return 0;
    const unsigned char* held = a.store + a.start;
    if (a.length < 10) return a.inStep ? QEL_FRAME_MIN - a.length : 0;
    const unsigned int declared = Declared(held);
    if (!FrameLength(declared)) return 0;
    // Searching, the frame is delivered once the byte behind it confirms it.
    const unsigned int needed = a.inStep ? declared : declared + 1;
    return needed > a.length ? needed - a.length : 0;
}

void QelCountAssembly(QelLineCounters& c, const QelAssembly& r) {
    if (r.dropped > 0) QelCount(&c.bytesDropped, r.dropped);
    if (r.resend) QelCount(&c.resendsAsked);
    if (r.givenUp) QelCount(&c.framesGivenUp);
    if (r.found) QelCount(&c.startsFound);
    if (r.shownFalse) QelCount(&c.framesShownFalse);
}

// One read's first step, for a caller that passes reads one at a time: the
// frame it completes, if any, through m_pPacket and m_wPacketLen. What
// follows that frame in the read stays in the store, so the next call
// examines it before its own bytes.
int CQel_Uart::CheckPacket(unsigned char* chunk, unsigned short length) {
    QelObjectState* state = QelStateOf(m_pRxPool);
    // Without a pool there is no buffer to queue a frame in, nor a store.
    if (state == nullptr || chunk == nullptr || length == 0) return 0;
    QelAssemblerState& a = state->assembler;
    const QelAssembly r = QelAssemble(a, chunk, length);
    QelCountAssembly(state->counters, r);
    // Through the virtual table, so that an override receives it.
    if (r.resend) WritePortData(nullptr, 0);
    if (r.frame == nullptr) return 0;
    m_pPacket = const_cast<unsigned char*>(r.frame);
    m_wPacketLen = r.frameLength;
    if (r.nextLength > 0) {
        // The frame lies in the chunk, so the store is free for its rest.
        QelCopy(a.store, r.next, r.nextLength);
        a.start = 0;
        a.length = r.nextLength;
    }
    return 1;
}
