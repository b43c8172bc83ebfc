// The frame assembler's module-wide state, shared by the reader thread and
// the unit tests. One instance per process: one object receives at a time.
#ifndef QEL_UART_FRAME_ASSEMBLER_H
#define QEL_UART_FRAME_ASSEMBLER_H

// Frames begin with this byte and carry their total length, high byte first,
// in bytes 8 and 9.
#define QEL_FRAME_START 0x7E
#define QEL_FRAME_MIN 12
// The longest frame the assembler completes: the size of its store and of
// one read.
#define QEL_FRAME_MAX 1024

extern int g_bPartialPacket;                       // 1 while a partial frame is held
extern unsigned char g_PartialPacket[QEL_FRAME_MAX];  // the held bytes
extern unsigned short g_wPartialLen;               // how many are held

// After CheckPacket has completed a frame: the bytes behind the frame's end
// in the same chunk, when they begin with a start byte, to be examined as the
// next chunk. Sets *length to 0 when there are none. The bytes lie in the
// chunk that was passed, never in the assembler's store.
void QelFollowingBytes(unsigned char** bytes, unsigned short* length);

#endif  // QEL_UART_FRAME_ASSEMBLER_H
