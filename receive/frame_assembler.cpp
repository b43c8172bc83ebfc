// The frame assembler: turns chunks read from the line into whole frames.
//
// A frame begins with a start byte and declares its own length; the
// assembler checks no checksum. While it is in step with the line, only the
// first byte of the bytes under examination is tested for the start byte, so
// a 0x7E inside a body is never taken for a frame. Once bytes had to be
// dropped as no frame, it looks for the next frame in the rest of the same
// read (see Resync).
#include "frame_assembler.h"

#include "core_primitives.h"
#include "qel_uart/qel_uart.h"

namespace {

unsigned int Declared(const unsigned char* bytes) {
    return (static_cast<unsigned int>(bytes[8]) << 8) | bytes[9];
}

// Holds `count` bytes (at most QEL_FRAME_MAX) as the partial frame.
void Hold(QelAssemblerState& a, const unsigned char* bytes, unsigned int count) {
    if (bytes != a.held) QelMove(a.held, bytes, count);
    a.heldLen = static_cast<unsigned short>(count);
    a.holding = 1;
    a.dead = 0;
    a.grew = 1;
}

void Discard(QelLineState* state) {
    QelAssemblerState& a = state->assembler;
    if (a.holding) QelCount(&state->counters.bytesDropped, a.heldLen);
    a.holding = 0;
    a.heldLen = 0;
    a.dead = 0;
}

// Whether `n` bytes at `bytes`, the first a start byte, look like the start
// of a frame to a receiver that has lost step: the length field lies in the
// bytes and says 12 to 1024, and if the declared end lies in them too,
// another frame begins there. A 0x7E of a random body passes both tests
// about once in 16,000 times.
bool LooksLikeStart(const unsigned char* bytes, unsigned int n) {
    if (n < 10) return false;
    const unsigned int declared = Declared(bytes);
    if (declared < QEL_FRAME_MIN || declared > QEL_FRAME_MAX) return false;
    return declared >= n || bytes[declared] == QEL_FRAME_START;
}

// Bytes `from` to `length` of the chunk made no frame: they are dropped, and
// the first frame start among them that LooksLikeStart becomes the bytes to
// examine next. Returns 1 when one was found.
int Resync(QelLineState* state, unsigned char* chunk, unsigned int length, unsigned int from) {
    QelAssemblerState& a = state->assembler;
    for (unsigned int at = from; at + 10 <= length; ++at) {
        if (chunk[at] == QEL_FRAME_START && LooksLikeStart(chunk + at, length - at)) {
            QelCount(&state->counters.bytesDropped, at - from);
            a.following = chunk + at;
            a.followingLen = static_cast<unsigned short>(length - at);
            return 1;
        }
    }
    if (length > from) QelCount(&state->counters.bytesDropped, length - from);
    return 0;
}

}  // namespace

void QelResetAssembler(QelLineState* state) {
    if (state == nullptr) return;
    QelAssemblerState& a = state->assembler;
    a.holding = 0;
    a.heldLen = 0;
    a.dead = 0;
    a.grew = 0;
    a.oversizeLeft = 0;
    a.following = nullptr;
    a.followingLen = 0;
}

void QelQuietPass(QelLineState* state) {
    if (state != nullptr) state->assembler.grew = 0;
}

unsigned int QelHeldFrameLacks(const CPacketPool* pool) {
    const QelLineState* state = QelStateOf(pool);
    if (state == nullptr) return 0;
    const QelAssemblerState& a = state->assembler;
    if (!a.holding || a.dead || a.heldLen < 10) return 0;
    const unsigned int declared = Declared(a.held);
    return declared > a.heldLen ? declared - a.heldLen : 0;
}

void QelFollowingBytes(const CPacketPool* pool, unsigned char** bytes, unsigned short* length) {
    QelLineState* state = QelStateOf(pool);
    *bytes = state != nullptr ? state->assembler.following : nullptr;
    *length = state != nullptr ? state->assembler.followingLen : 0;
}

int CQel_Uart::CheckPacket(unsigned char* chunk, unsigned short length) {
    QelLineState* state = QelStateOf(m_pRxPool);
    // Without a pool there is no buffer to queue a frame in, nor a store.
    if (state == nullptr) return 0;
    QelAssemblerState& a = state->assembler;
    a.following = nullptr;
    a.followingLen = 0;
    if (chunk == nullptr || length == 0) return 0;

    // A held partial frame. One that can still complete and grew since the
    // line was last quiet is continued by the chunk, whatever its first
    // byte: the read ended inside its body, perhaps just before a 0x7E. After
    // a quiet poll, a chunk that begins with a start byte begins a new frame
    // and the held bytes are discarded; so are bytes that never complete.
    unsigned int held = 0;
    if (a.holding) {
        const bool start = chunk[0] == QEL_FRAME_START;
        if (a.dead && !start) {
            // A start that declared fewer than 12 bytes: the bytes behind it
            // would supply no length of their own, only the next frame does.
            if (!Resync(state, chunk, length, 0)) return 0;
            Discard(state);
            return 0;
        }
        if (a.dead || (start && !a.grew)) {
            Discard(state);
        } else {
            held = a.heldLen;
            a.holding = 0;
            a.heldLen = 0;
        }
    }

    // The bytes under examination: the chunk itself, or the held bytes with
    // the chunk behind them. Bytes that would lie beyond the store are not
    // copied; they lie behind the end of every frame that can complete.
    unsigned char* bytes = chunk;
    const unsigned int total = held + length;
    if (held > 0) {
        const unsigned int room = QEL_FRAME_MAX - held;
        QelCopy(a.held + held, chunk, length < room ? length : room);
        bytes = a.held;
    }

    if (bytes[0] != QEL_FRAME_START) {
        // Bytes that cannot begin a frame (nothing was held). Unless they are
        // the rest of a frame that declared too many bytes, ask the device
        // for the last frame again, through the virtual table so that an
        // override receives it. Then look for the next frame among them.
        if (a.oversizeLeft > 0) {
            a.oversizeLeft = static_cast<unsigned short>(
                a.oversizeLeft > length ? a.oversizeLeft - length : 0);
        } else {
            QelCount(&state->counters.resendsAsked);
            WritePortData(nullptr, 0);
        }
        QelCount(&state->counters.bytesDropped);
        Resync(state, chunk, length, 1);
        return 0;
    }
    if (total < QEL_FRAME_MIN) {
        Hold(a, bytes, total);
        return 0;
    }

    const unsigned int declared = Declared(bytes);
    if (declared > QEL_FRAME_MAX) {
        // Longer than any frame completed here: no frame. Its own later
        // bytes ask for no resend; a frame among them is found again.
        QelCount(&state->counters.bytesDropped, held > 0 ? held : 1);
        a.oversizeLeft = static_cast<unsigned short>(declared > total ? declared - total : 0);
        Resync(state, chunk, length, held > 0 ? 0 : 1);
        return 0;
    }
    if (total < declared) {
        Hold(a, bytes, total);
        return 0;
    }
    if (declared < QEL_FRAME_MIN) {
        // A length below the minimum never completes. Its first bytes stay
        // held until a chunk that begins with a start byte discards them, or
        // a frame start is found behind them. (A length of 0 holds nothing:
        // what follows asks for a resend.)
        Hold(a, bytes, declared);
        a.dead = declared > 0 ? 1 : 0;
        const unsigned int end = declared > held ? declared - held : 0;
        if (Resync(state, chunk, length, end)) Discard(state);
        return 0;
    }

    a.oversizeLeft = 0;
    m_pPacket = bytes;
    m_wPacketLen = static_cast<unsigned short>(declared);

    // Bytes behind the frame: a device may send several frames within one
    // poll of the line. When they begin with a start byte they are the next
    // frame; otherwise the line is out of step, and the next frame is looked
    // for among them.
    const unsigned int end = declared - held;  // the frame's end within the chunk
    if (end < length) {
        if (chunk[end] == QEL_FRAME_START) {
            a.following = chunk + end;
            a.followingLen = static_cast<unsigned short>(length - end);
        } else {
            Resync(state, chunk, length, end);
        }
    }
    return 1;
}
