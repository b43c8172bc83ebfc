// The frame assembler: a function over the assembler's own state that takes
// the bytes of one read (or the news that the line went quiet) and returns
// one result. The reader thread queues the frame a result carries, makes the
// resend request it asks for and counts what it reports; the unit tests
// drive the function directly with tables of chunks.
//
// A frame begins with 0x7E and declares its own total length, 12 to 1024
// bytes, in bytes 8 and 9, high byte first. Nothing else marks it, so the
// assembler is either in step with the frames (it knows where the next one
// begins) or searching for them (after a fault, and on a fresh start, when
// the line may be in the middle of a frame):
//
// - In step, only the first byte of what follows a frame is tested for the
//   start byte, so a 0x7E inside a body is never taken for a frame. A frame
//   held in part is continued by the next read whatever its first byte, until
//   the line has been quiet for longer than the line itself explains (the
//   hold, reader_timing.h); after that a read that begins with 0x7E begins a
//   new frame. A frame whose last byte arrives is complete at once. A frame
//   followed in the same read by bytes that do not begin another is not
//   delivered: the stream shows it false (a frame cut short and joined to the
//   next one), and the real next frame is looked for inside it.
// - Searching, the held bytes and each new read are judged together: the
//   first 0x7E whose length field says 12 to 1024 is taken as a frame only
//   when the stream confirms it, by a 0x7E at its declared end or by a quiet
//   line right there. Otherwise the search goes on from the byte behind it.
//   A line that has been quiet for the hold puts the assembler in step: the
//   next byte begins a frame.
#ifndef QEL_UART_FRAME_ASSEMBLER_H
#define QEL_UART_FRAME_ASSEMBLER_H

#include "qel_uart/win32_types.h"

// Frames begin with this byte and carry their total length, high byte first,
// in bytes 8 and 9.
#define QEL_FRAME_START 0x7E
#define QEL_FRAME_MIN 12
// The longest frame the assembler completes, and the size of its store.
#define QEL_FRAME_MAX 1024
// The most bytes the assembler takes in one call: a read of the line, or a
// chunk of one.
#define QEL_READ_MAX 1024
// The most bytes the reader takes from the line in one read. A line that
// has more in hand than a chunk gives it up in one system call, and the
// reader hands it to the assembler in chunks of at most QEL_READ_MAX, as if
// it had come in reads of that size one after the other.
#define QEL_READ_LINE_MAX (16 * QEL_READ_MAX)

struct QelAssemblerState {
    // The bytes kept between reads, store[start, start + length): a frame
    // held in part (in step), the bytes still in question (searching), or
    // the rest of a read that a result asked to examine next. What is kept
    // across reads is at most one frame's worth, so a whole read always fits
    // behind it.
    unsigned char store[QEL_FRAME_MAX + QEL_READ_MAX];
    unsigned short start;
    unsigned short length;
    // 1 while the assembler knows where frames begin; 0 while it searches,
    // as it does after a fault and on a fresh start (all zero).
    unsigned char inStep;
    // 1 when the line was quiet for the hold since the frame held in part
    // last grew: a read that begins with 0x7E then begins a new frame.
    unsigned char stale;
    // Bytes still to come of a frame that declared more than 1024 bytes:
    // reads among them ask for no resend.
    unsigned short oversizeLeft;
    // The length of the frame last delivered from the store, kept at
    // store[start] until the next read shows whether bytes that begin a
    // frame follow it; 0 when none is kept.
    unsigned short retained;
};

struct QelLineCounters;

struct QelAssembly {
    // The completed frame, or null. It lies in the bytes passed or in the
    // assembler's store and stays valid until the next call, or until the
    // caller reuses the bytes it passed.
    const unsigned char* frame;
    unsigned short frameLength;
    // 1 when the call left bytes to examine: call again with `next` and
    // `nextLength` (bytes of the read passed; both 0 when the rest lies in
    // the assembler's store) before the next read, after taking the frame.
    int more;
    unsigned char* next;
    unsigned short nextLength;
    unsigned int dropped;  // bytes dropped as no frame
    int resend;            // bytes that cannot begin a frame: ask for the last frame again
    int givenUp;           // a frame held in part was given up after a quiet line
    int found;             // the frame is a start found by search, confirmed by the stream
    int shownFalse;        // a completed frame was not delivered: the stream showed it false
};

// Examines `length` bytes read from the line (1 to 1024), or, with none, the
// rest that the result before asked to examine.
QelAssembly QelAssemble(QelAssemblerState& a, unsigned char* bytes, unsigned int length);
// The line has been quiet for the hold since the assembler last got bytes.
QelAssembly QelAssembleQuiet(QelAssemblerState& a);

// Whether a quiet line would change anything: a frame is held in part and
// the line has not been quiet since it last grew, or the assembler searches.
bool QelAssemblerWaitsForQuiet(const QelAssemblerState& a);
// The bytes that the assembler still lacks before the frame it holds can be
// delivered (the frame's missing bytes, or the confirming byte behind a
// frame found by search); 0 when that is not known.
unsigned int QelAssemblerLacks(const QelAssemblerState& a);
// Empties the assembler and sets it searching: a frame held in part never
// joins bytes read before a stop of the port, and the first bytes after a
// start may lie in the middle of a frame.
void QelResetAssembler(QelAssemblerState& a);
// Adds what a result reports to the object's counters (port/object_state.h).
void QelCountAssembly(QelLineCounters& counters, const QelAssembly& r);
// The bytes held: the partial frame, or the bytes still in question while
// searching.
inline unsigned int QelAssemblerHeld(const QelAssemblerState& a) { return a.length; }

#endif  // QEL_UART_FRAME_ASSEMBLER_H
