// The frame assembler's view for the reader thread and the unit tests. Its
// state is the object's own (line_state.h).
#ifndef QEL_UART_FRAME_ASSEMBLER_H
#define QEL_UART_FRAME_ASSEMBLER_H

#include "line_state.h"

// After CheckPacket has run on the pool's object: the bytes of the same
// chunk to examine next as if they were the next chunk (a frame behind a
// completed one, or the next frame start found after bytes that made no
// frame). Sets *length to 0 when there are none. The bytes lie in the chunk
// that was passed, never in the assembler's store.
void QelFollowingBytes(const CPacketPool* pool, unsigned char** bytes, unsigned short* length);

// The bytes that the partial frame held for the pool's object still lacks;
// 0 when none is held or its length is not known yet.
unsigned int QelHeldFrameLacks(const CPacketPool* pool);

#endif  // QEL_UART_FRAME_ASSEMBLER_H
