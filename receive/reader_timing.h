// The reader thread's timing as one state machine: what a read returned and
// what the assembler and the pool look like afterwards go in; the next
// read's wait, a pause before it, a quiet line for the assembler, a hang-up
// or the guard against reads that stop waiting come out. The reader thread
// (reader.cpp) is the system calls around it; the unit tests drive it
// directly with tables of inputs. Nothing here calls the platform.
//
// The reader reads in one of two ways (QelSetWakeOnInput): it polls (a read
// that returns at once, then a pause of kPollPause) or waits for input (its
// read waits for the first byte and returns with what has arrived). The
// rules below hold for both; only how a quiet line is seen differs.
#ifndef QEL_UART_READER_TIMING_H
#define QEL_UART_READER_TIMING_H

#include "qel_uart/win32_types.h"

// A polling reader's pause between reads that return less than a buffer.
const DWORD kPollPause = 10;
// After a burst of reads that filled the buffer, a polling reader pauses
// only this long: a line that just filled a read fills the driver's buffer
// again within a poll (a pseudo-terminal's 4 KB fills in about 1 ms).
const DWORD kPollPauseAfterBurst = 1;

// The hold: how long the line may be silent in the middle of a frame before
// the reader takes it to have paused. A gap between two reads inside one
// frame has causes the line explains: the adapter hands bytes on in packets,
// at its delivery period (a USB adapter's latency timer, 16 ms by default on
// the common ones; a network line's TCP retransmission) or when a packet has
// filled (64 bytes take 73 ms at 9600 bit/s, 8N2), whichever is later; and
// at a low rate one character takes long (36.7 ms at 300 bit/s). So the hold
// is the longer of the delivery period and a packet's filling, plus
// kHoldChars characters at the line's rate, plus a step of the clock that
// measures it and 1 ms to spare: 19 ms at 115200 bit/s and 22 ms at 9600
// behind a 16 ms adapter that hands on bytes as they come, 80 ms at 9600
// behind one with 64-byte packets.
//
// A silence longer than the hold decides nothing on its own: it only lets
// a quiet line confirm a frame that ends where it began (frame_assembler.h).
const DWORD kHoldChars = 3;

// The settle bound: a frame held in part, or two readings of the bytes, that
// no byte has settled are given up once the line has been silent this long
// beyond the hold. A device or server stalled for longer is taken to have
// stopped in the frame: TCP retransmits after 200 ms, 400 ms and 800 ms, so
// three retransmissions in a row, or a device server's reconnect, fit
// within it, while the bytes of a cut frame are not kept for ever.
const DWORD kSettleMs = 2000;

// After a read that brought only a few bytes and no frame is held in part,
// a waiting reader gathers for kGatherChars characters' time (at least 1 ms,
// at most kPollPause) before it reads again, so that a line that hands its
// bytes on one at a time does not wake it once a character. No frame can
// complete in that time: the shortest takes 12 characters.
const DWORD kGatherChars = 10;
const DWORD kFewBytes = 8;

// While a frame is held in part, its declared length tells when the line can
// have delivered the rest at its rate; a waiting reader naps until a
// millisecond before then, so that the frame's last byte still finds it
// waiting, but for at most kLongestNap at a time, and not at all while the
// line delivers faster than its rate (a pseudo-terminal, an adapter that
// buffered).
const DWORD kLongestNap = 5;

// The line's pace, from its settings.
struct QelLinePace {
    DWORD charMicros;  // one character on the wire, in microseconds
    DWORD holdMs;      // the hold (above)
    DWORD settleMs;    // the hold and the settle bound (above)
    DWORD gatherMs;    // the gather (above)
};

// `baud` bit/s with `bitsPerChar` bits a character (start, data, parity and
// stop bits), an adapter that hands bytes on every `deliveryMs` and in
// packets of `packetBytes` (0: as they come), and a clock that steps by
// `clockStepMs`.
QelLinePace QelPaceOf(DWORD baud, DWORD bitsPerChar, DWORD deliveryMs, DWORD packetBytes,
                      DWORD clockStepMs);

// What one read did.
enum QelReadResult {
    kReadBytes,    // it returned bytes
    kReadNothing,  // it returned none: at once (polling) or after its wait
    kReadFailed,   // it failed: a line that has gone, no line, a cancelled read
};

// What the assembler and the pool look like after the read's bytes.
struct QelReceiveView {
    bool waitsForQuiet;  // a quiet line would change what the assembler does
    bool holds;          // the assembler holds bytes that the settle bound would give up
    unsigned int lacks;  // bytes the frame held still lacks; 0 when unknown or none
    bool poolNearlyFull; // fewer than a quarter of the pool's buffers are free
};

// What the reader does next.
struct QelReaderStep {
    bool hangUp;     // a failed read: after the pause, unless a stop ended it, note a hang-up
    DWORD pause;     // pause this long before the next read; a stop ends it at once
    DWORD readWait;  // the next read waits this long for its first byte; 0: it returns at once
    bool refreshTimeouts;  // set the line's time-outs afresh before the next read
};

struct QelReaderTiming {
    bool waiting;        // the reader waits for input; else it polls
    DWORD longestWait;   // the longest wait of one read that the platform allows
    QelLinePace pace;
    DWORD bytesAt;       // the clock when a read last returned bytes, or the reader started
    DWORD sinceBytes;    // ms between the last two reads that returned bytes
    DWORD lastCount;     // bytes the read before returned
    DWORD askedWait;     // the wait the last read was given
    DWORD emptyAt;       // the clock when a wait last ended without bytes
    int emptyWaits;      // waits that ended without bytes within that tick of the clock
};

// A reader that starts at `now`: the line counts as silent from then on.
QelReaderTiming QelStartTiming(bool waiting, DWORD longestWait, const QelLinePace& pace, DWORD now);
// The first read's step, for an assembler that searches (as at every start).
QelReaderStep QelFirstStep(QelReaderTiming& t);

// What a read tells of the line before the assembler sees its bytes.
enum QelLineSilence {
    kLineActive,   // bytes came, or the line has not been silent for long
    kLineQuiet,    // silent for the hold: hand the assembler a quiet line
    kLineSettled,  // silent for the settle bound: the assembler gives up what it holds
};

// A read returned `count` bytes (or none, or failed) at `now`. Says whether
// the line is now quiet or settled for the assembler; `waitsForQuiet` and
// `holds` are the assembler's view before the read. Call QelAfterRead next,
// once the bytes (and the quiet line) have been assembled.
QelLineSilence QelReadDone(QelReaderTiming& t, QelReadResult result, DWORD count, DWORD now,
                           bool waitsForQuiet, bool holds);
// The reader's next step after the read that QelReadDone saw.
QelReaderStep QelAfterRead(QelReaderTiming& t, QelReadResult result, DWORD count, DWORD now,
                           const QelReceiveView& view);

#endif  // QEL_UART_READER_TIMING_H
