// The frame assembler: turns chunks read from the line into whole frames.
//
// Only the first byte of the bytes under examination is ever tested for the
// start byte; the assembler never searches a chunk. It checks no checksum.
#include "frame_assembler.h"

#include "memory.h"
#include "qel_uart/qel_uart.h"

int g_bPartialPacket = 0;
unsigned char g_PartialPacket[QEL_FRAME_MAX];
unsigned short g_wPartialLen = 0;

namespace {

unsigned char* g_pFollowing = nullptr;
unsigned short g_wFollowingLen = 0;

// 1 while the held bytes are the start of a frame that declared fewer than
// 12 bytes. Such a frame never completes. Cut to fewer than 10 bytes it has
// also lost its length field, and the bytes that follow would supply a new
// one and complete a frame the line never carried; so chunks that follow
// are dropped, leaving the same bytes held, until a chunk that begins with a
// start byte discards them.
int g_bPartialDead = 0;

// Holds `count` bytes (at most QEL_FRAME_MAX) as the partial frame.
void Hold(const unsigned char* bytes, unsigned int count) {
    if (bytes != g_PartialPacket) QelMove(g_PartialPacket, bytes, count);
    g_wPartialLen = static_cast<unsigned short>(count);
    g_bPartialPacket = 1;
    g_bPartialDead = 0;
}

}  // namespace

void QelFollowingBytes(unsigned char** bytes, unsigned short* length) {
    *bytes = g_pFollowing;
    *length = g_wFollowingLen;
}

int CQel_Uart::CheckPacket(unsigned char* chunk, unsigned short length) {
    g_pFollowing = nullptr;
    g_wFollowingLen = 0;
    if (chunk == nullptr || length == 0) return 0;

    // A chunk that begins with a start byte discards a held partial frame;
    // any other chunk is appended to it.
    unsigned int held = 0;
    if (g_bPartialPacket) {
        if (chunk[0] != QEL_FRAME_START && g_bPartialDead) return 0;
        if (chunk[0] != QEL_FRAME_START) held = g_wPartialLen;
        g_bPartialPacket = 0;
        g_wPartialLen = 0;
    }

    // The bytes under examination: the chunk itself, or the held bytes with
    // the chunk behind them. Bytes that would lie beyond the store are not
    // copied; they lie behind the end of every frame that can complete.
    unsigned char* bytes = chunk;
    const unsigned int total = held + length;
    if (held > 0) {
        unsigned int room = QEL_FRAME_MAX - held;
        QelCopy(g_PartialPacket + held, chunk, length < room ? length : room);
        bytes = g_PartialPacket;
    }

    if (bytes[0] != QEL_FRAME_START) {
        // Bytes that cannot begin a frame: ask the device for the last frame
        // again, through the virtual table so an override receives it.
        WritePortData(nullptr, 0);
        return 0;
    }
    if (total < QEL_FRAME_MIN) {
        Hold(bytes, total);
        return 0;
    }

    const unsigned int declared = (static_cast<unsigned int>(bytes[8]) << 8) | bytes[9];
    if (total < declared) {
        // Still incomplete. A frame that declares more than the store holds
        // is kept only while its bytes fit, then given up without a resend
        // request: it can never complete.
        if (total <= QEL_FRAME_MAX) Hold(bytes, total);
        return 0;
    }
    if (declared < QEL_FRAME_MIN) {
        // A length below the minimum never completes; its first bytes stay
        // held until a chunk that begins with a start byte discards them.
        // (A length of 0 holds nothing: what follows asks for a resend.)
        Hold(bytes, declared);
        g_bPartialDead = declared > 0 ? 1 : 0;
        return 0;
    }
    if (declared > QEL_FRAME_MAX) return 0;

    m_pPacket = bytes;
    m_wPacketLen = static_cast<unsigned short>(declared);

    // Bytes behind the frame may begin the next frame: a device may send
    // several within one poll of the line. They are examined next; others
    // are dropped.
    const unsigned int end = declared - held;  // the frame's end within the chunk
    if (end < length && chunk[end] == QEL_FRAME_START) {
        g_pFollowing = chunk + end;
        g_wFollowingLen = static_cast<unsigned short>(length - end);
    }
    return 1;
}
