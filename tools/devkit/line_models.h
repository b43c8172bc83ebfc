// How the bytes of a device reach the host: device streams, delivery models
// of the common adapters, a player that writes a schedule to a pty, and a
// checker of what a host received.
//
//   DeviceStream stream = BuildStream(StreamOptions{...});   // what the device sends
//   Schedule plan = ScheduleFor(LineModel::Ftdi(9600), stream);  // when the host sees it
//   std::atomic<bool> stop{false};
//   PlayResult played = Play(pty.MasterFd(), plan, &stop);   // on the steady clock
//   StreamCheck check = Check(stream, framesTheHostReceived);
//   EXPECT_EQ(check.lost, 0u) << check.Describe();
//
// A stream is frames of line_frames.h back to back (bodies random from the
// seed and the sequence number, 0x7E and 0xFF as often as any byte; the
// numbers rise by StreamOptions::seqStep, see there), with
// optional quiet gaps between frames, pauses inside frames (the device stalls
// and goes on) and cuts (a frame ends at a random point and the next frame
// follows at once). The line carries the bytes one after the other at the
// line rate, a character taking `bitsPerChar` bit times, idle only where the
// stream pauses; the model says how the bytes that have crossed the line are
// handed to the host:
//   Ftdi       a USB adapter with a buffer: a packet of up to 62 data bytes
//              as soon as 62 have gathered, and at every latency tick
//              (default 16 ms, from the start of the stream) whatever has
//              gathered since the last packet.
//   BytePaced  every byte alone, when it has crossed the line (a UART whose
//              driver passes each byte on at once; slow lines, 300..9600).
//   CdcAcm     every period (1 ms) up to 64 of the bytes that have crossed.
//   Whole      every piece of the stream (a frame, or its parts either side
//              of a pause, or the head of a cut frame) in one write, when
//              its last byte has crossed (a device that answers requests).
// ScheduleFor is pure: the same stream and model give the same schedule, and
// a test checks it without a pty. Play and the offsets in a schedule use
// std::chrono::steady_clock (CLOCK_MONOTONIC on Linux).
#ifndef QEL_DEVKIT_LINE_MODELS_H
#define QEL_DEVKIT_LINE_MODELS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "line_frames.h"

namespace devkit {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ------------------------------------------------------------- the stream

struct StreamOptions {
    size_t frames = 100;          // frames the device sends, cut ones included
    uint32_t firstSeq = 0;        // sequence number of the first frame
    // Between the numbers of two frames. LineFrame draws the body of frame n
    // from the random words n, n+1, ..., so frames numbered one apart would
    // be copies of each other shifted by 8 bytes; 128 words fill the longest
    // frame, and numbers 128 apart give every frame a body of its own.
    uint32_t seqStep = 128;
    uint32_t seed = 0;            // picks bodies (with the sequence number), lengths, cut points
    size_t minLength = 12;        // frame lengths, picked at random in [minLength, maxLength]
    size_t maxLength = 300;       //   (both within 12..1024)
    nanoseconds gap{0};           // quiet line between two frames
    size_t cutEvery = 0;          // frames k-1, 2k-1, ... (every k-th) end early; 0: none
    size_t pauseEvery = 0;        // frames k-1, 2k-1, ... stall once inside; 0: none
    nanoseconds pause{0};         //   for this long, before a random byte of the frame
};

// One frame as the device sent it.
struct SentFrame {
    uint32_t seq;
    size_t offset;      // of its first byte in DeviceStream::bytes
    size_t length;      // bytes sent: the whole frame, or the head of a cut one
    size_t fullLength;  // the length in its length field
    bool cut;           // ended after `length` bytes; the next frame follows at once
};

// The line is quiet for `length` before byte `at` of the stream.
struct Pause {
    size_t at;
    nanoseconds length;
};

struct DeviceStream {
    Bytes bytes;                    // every byte the device sends, in order
    std::vector<SentFrame> frames;  // in the order sent
    std::vector<Pause> pauses;      // gaps and stalls, by `at`, at most one per offset
    uint32_t seed = 0;              // of the frame bodies (LineFrame)

    size_t WholeFrames() const;
    size_t CutFrames() const;
};

DeviceStream BuildStream(const StreamOptions& options);

// --------------------------------------------------------------- the line

struct LineModel {
    enum class Kind { Ftdi, BytePaced, CdcAcm, Whole };

    Kind kind = Kind::BytePaced;
    unsigned long baud = 9600;
    unsigned bitsPerChar = 11;      // start, 8 data, 2 stop (8N2); 10 for 8N1
    nanoseconds period{1000000};    // Ftdi: the latency tick; CdcAcm: the frame period
    size_t packetBytes = 0;         // Ftdi 62, CdcAcm 64; 0: no limit

    static LineModel Ftdi(unsigned long baud, milliseconds latency = milliseconds(16));
    static LineModel BytePaced(unsigned long baud);
    static LineModel CdcAcm(unsigned long baud);
    static LineModel Whole(unsigned long baud);

    // One character's time on the wire.
    nanoseconds CharTime() const;
    // "FTDI-like 9600, 16 ms tick" and the like, for messages and tables.
    std::string Name() const;
};

// When byte `index` of the stream has crossed the line (from the start of
// the stream), pauses included.
nanoseconds ArrivalOf(const LineModel& line, const DeviceStream& stream, size_t index);

// ----------------------------------------------------------- the schedule

// `bytes` reach the host `at` after the start; `offset` is the stream offset
// of the first of them.
struct Chunk {
    nanoseconds at;
    size_t offset;
    Bytes bytes;
};

// In stream order, with `at` never falling; the chunks together are the
// stream's bytes exactly.
using Schedule = std::vector<Chunk>;

Schedule ScheduleFor(const LineModel& line, const DeviceStream& stream);

// The index of the chunk that holds stream byte `offset`.
size_t ChunkHolding(const Schedule& schedule, size_t offset);

// ------------------------------------------------------------- the player

struct PlayResult {
    size_t chunksWritten = 0;
    bool stopped = false;            // *stop was set, or the fd failed
    nanoseconds latest{0};           // the largest lateness of a write against its time
    size_t hostBytes = 0;            // what the host wrote meanwhile (read and dropped)
    // When each written chunk's write began (steady clock).
    std::vector<std::chrono::steady_clock::time_point> writtenAt;
};

// Writes chunk i at `start` + schedule[i].at, waiting with sleep_until on
// the steady clock (a write that falls behind goes out at once; the rest of
// the schedule keeps its times). Waits while the fd takes nothing (a full
// pty). Reads and drops what the host writes on the fd, so that its sends
// never stall. Returns when every chunk is written, when *stop is set (seen
// within 5 ms) or when a write fails.
PlayResult Play(int fd, const Schedule& schedule, const std::atomic<bool>* stop = nullptr,
                std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

// ------------------------------------------------------------ the checker

struct StreamCheck {
    size_t sentWhole = 0;
    size_t cuts = 0;
    size_t received = 0;      // frames the host took, all of them
    size_t delivered = 0;     // distinct whole frames among them
    size_t lost = 0;          // whole frames never delivered
    size_t invented = 0;      // received frames that are no whole frame of the stream
    size_t duplicates = 0;    // whole frames delivered again
    size_t outOfOrder = 0;    // whole frames delivered after one sent later
    double lostPerCut = 0;    // lost / cuts (0 without cuts)
    size_t longestLoss = 0;   // the most whole frames lost in a row
    std::vector<uint32_t> lostSeqs;

    // Nothing lost, invented, repeated or reordered.
    bool Clean() const { return lost == 0 && invented == 0 && duplicates == 0 && outOfOrder == 0; }
    std::string Describe() const;
};

// A received frame counts as delivered when it is, byte for byte, a frame
// the stream sent whole.
StreamCheck Check(const DeviceStream& stream, const std::vector<Bytes>& received);

}  // namespace devkit

#endif  // QEL_DEVKIT_LINE_MODELS_H
