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
// follows at once). Options alter the frames and what lies between them:
// stray bytes before frames, more 0x7E in the bodies, a frame carried inside
// a body, a Vamo or Lesk checksum, and noise on the line (bits flipped, bytes
// lost or added); a frame that noise touched is damaged, like a cut one: not
// sent whole. The line carries the bytes one after the other at the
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
//   FullPacket a USB adapter that ships a packet of `packetBytes` (32 or 64)
//              only when it is full, or when no byte has crossed for the
//              idle flush (default 4 ms) since the last one: then whatever
//              has gathered.
//   Whole      every piece of the stream (a frame, or its parts either side
//              of a pause, or the head of a cut frame, or a run of stray
//              bytes) in one write, when its last byte has crossed (a device
//              that answers requests).
// A model's `jitter` delays each chunk by a random 0..jitter on top (the
// host's USB stack and scheduler), the chunks keeping their order.
// ScheduleFor is pure: the same stream and model give the same schedule, and
// a test checks it without a pty. Play and the offsets in a schedule use
// std::chrono::steady_clock (CLOCK_MONOTONIC on Linux). LengthOnlyFrames
// frames a schedule as a host that frames by the length field alone does,
// for comparison on the same bytes.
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

// The checksum every frame of a stream carries.
enum class FrameCheck { None, Vamo, Lesk };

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
    nanoseconds pauseMax{0};      //   above `pause`: each stall picks a length in [pause, pauseMax]
    // Stray bytes: before this share of frames (0..100, the first
    // excepted), strayMin to strayMax random bytes, never 0x7E, after the
    // gap if there is one.
    double strayPercent = 0;
    size_t strayMin = 1;
    size_t strayMax = 1;
    // This share (0..100) of the body bytes from offset 10 on made 0x7E;
    // the sequence number and the length field stay as they are.
    double startBytePercent = 0;
    // Frames k-1, 2k-1, ... (of 26 bytes or more) carry a whole frame of 12
    // to 64 bytes in their body, numbered 0xC0000000 and up (no frame of the
    // stream); a frame that carries one and stalls, stalls just before it.
    size_t carryEvery = 0;
    // The checksum filled into every frame (Lesk: frames of 19 bytes or
    // more), over its bytes once the options above have altered them.
    FrameCheck checksum = FrameCheck::None;
    // Noise, per byte of a frame: its chance of a flipped bit, of being lost
    // and of an added random byte behind it. Drawn from the seed.
    double flipRate = 0;
    double dropRate = 0;
    double insertRate = 0;

    // Copies with one trait changed, for tables of cases.
    StreamOptions Strays(double percent, size_t min, size_t max) const;
    StreamOptions StartBytes(double percent) const;
    StreamOptions Stalls(size_t every, nanoseconds min, nanoseconds max) const;
    StreamOptions Carrying(size_t every) const;
    StreamOptions Checked(FrameCheck check) const;
    StreamOptions Noisy(double flip, double drop, double insert) const;
};

// One frame as the device sent it.
struct SentFrame {
    uint32_t seq;
    size_t offset;      // of its first byte in DeviceStream::bytes
    size_t length;      // bytes sent: the whole frame, or the head of a cut one,
                        //   with what noise added and less what it took
    size_t fullLength;  // the length in its length field
    bool cut;           // ended after `length` bytes; the next frame follows at once
    bool damaged;       // noise touched it on the line

    bool Whole() const { return !cut && !damaged; }
};

// Stray bytes: `length` of them from stream offset `at`.
struct Stray {
    size_t at;
    size_t length;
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
    std::vector<Stray> strays;      // by `at`, each before a frame (bytes noise added behind
                                    //   a frame's last byte among them)
    uint32_t seed = 0;              // of the frame bodies (LineFrame)

    size_t WholeFrames() const;
    size_t CutFrames() const;
    size_t DamagedFrames() const;   // touched by noise, cut ones included
    // The bytes of frame `index` as the line carried them.
    Bytes FrameBytes(size_t index) const;
};

DeviceStream BuildStream(const StreamOptions& options);

// --------------------------------------------------------------- the line

struct LineModel {
    enum class Kind { Ftdi, BytePaced, CdcAcm, Whole, FullPacket };

    Kind kind = Kind::BytePaced;
    unsigned long baud = 9600;
    unsigned bitsPerChar = 11;      // start, 8 data, 2 stop (8N2); 10 for 8N1
    // Ftdi: the latency tick; CdcAcm: the frame period; FullPacket: the idle flush.
    nanoseconds period{1000000};
    size_t packetBytes = 0;         // Ftdi 62, CdcAcm 64, FullPacket 32 or 64; 0: no limit
    nanoseconds jitter{0};          // each chunk later by a random 0..jitter
    uint32_t jitterSeed = 1;

    static LineModel Ftdi(unsigned long baud, milliseconds latency = milliseconds(16));
    static LineModel BytePaced(unsigned long baud);
    static LineModel CdcAcm(unsigned long baud);
    static LineModel Whole(unsigned long baud);
    static LineModel FullPacket(unsigned long baud, size_t packetBytes,
                                nanoseconds idleFlush = milliseconds(4));
    // This model with `jitter` on its deliveries.
    LineModel Jittered(nanoseconds jitter, uint32_t seed = 1) const;

    // One character's time on the wire.
    nanoseconds CharTime() const;
    // "FTDI-like 9600, 16 ms tick, 0-8 ms jitter" and the like, for messages
    // and tables.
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

// The frames that StreamFramer (line_frames.h), a framer by the length field
// alone, cuts from the schedule fed to it a chunk at a time.
std::vector<Bytes> LengthOnlyFrames(const Schedule& schedule);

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
    size_t damaged = 0;       // frames noise touched that were not cut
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
// the stream sent whole, as the stream's bytes hold it (after every option
// that altered it). Cut and damaged frames are never lost; a copy of one is
// invented.
StreamCheck Check(const DeviceStream& stream, const std::vector<Bytes>& received);

}  // namespace devkit

#endif  // QEL_DEVKIT_LINE_MODELS_H
