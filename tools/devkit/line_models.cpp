// Device streams, the delivery models and the checker of line_models.h:
// plain computation, no clock and no platform, so that tests check a
// schedule exactly.
#include "line_models.h"

#include <stdio.h>

#include <algorithm>
#include <unordered_map>
#include <stdexcept>

namespace devkit {

namespace {

// A random value for frame `seq` of a stream and one of its choices.
uint64_t Pick(uint32_t seed, uint32_t seq, uint64_t what) {
    // The value depends on the arguments alone, with no generator state, so switching one option
    // on does not shift the random values of another. Multiplying by an odd constant keeps
    // different pairs of seed and number apart.
    return LineMix((static_cast<uint64_t>(seed) << 32 | seq) * 0x9E3779B97F4A7C15ull + what);
}

// Each choice has its own number, so one frame's choices are drawn independently. The numbers feed
// Pick: reordering them or adding one in the middle changes the streams that existing seeds give.
enum Choice : uint64_t {
    kLength = 1,
    kCutAt,
    kPauseAt,
    kPauseLength,
    kStray,
    kStrayLength,
    kCarryLength,
    kCarryAt,
    kJitter,
    // Choices made once per byte: the byte's index joins them (PickAt).
    kStrayByte,
    kStartByte,
    kFlip,
    kFlipBit,
    kDrop,
    kInsert,
    kInsertByte,
};

// The choice `what` for byte `index` of frame `seq`.
uint64_t PickAt(uint32_t seed, uint32_t seq, uint64_t what, size_t index) {
    // The choice sits in the upper 32 bits and the index in the lower. As choices start at 1,
    // these values cannot meet the small ones that Pick gets for a whole frame.
    return Pick(seed, seq, what << 32 | index);
}

// True with `chance` (0..1), from a random value.
bool Happens(uint64_t random, double chance) {
    // The upper 53 bits divided by 2^53 give a number from 0 to just below 1, so a chance of 0
    // never happens and a chance of 1 always does.
    return static_cast<double>(random >> 11) * (1.0 / 9007199254740992.0) < chance;
}

// A number in [low, high] from a random value.
size_t Within(uint64_t random, size_t low, size_t high) {
    // Both ends can come up. `low` must not exceed `high`; BuildStream's checks at its start see
    // to that for the ranges it is given.
    return low + static_cast<size_t>(random % (high - low + 1));
}

// The first latency tick or period boundary (multiples of `period` from the
// start) at or after `t`.
int64_t TickAtOrAfter(int64_t t, int64_t period) { return (t + period - 1) / period * period; }

// Arrival times in stream order, the pauses added up as the index passes
// them.
class Arrivals {
public:
    // Keeps references to the line and to the stream's pauses, so both must outlive this object.
    Arrivals(const LineModel& line, const DeviceStream& stream)
        : line_(line), pauses_(stream.pauses) {}

    // Must be asked with indexes that do not fall, because a pause once added is not taken off
    // again. The pauses must be sorted by position too. A pause at index p already delays byte p
    // itself.
    int64_t At(size_t index) {
        while (next_ < pauses_.size() && pauses_[next_].at <= index) {
            paused_ += pauses_[next_++].length.count();
        }
        // A byte has arrived when its last bit has crossed, hence index + 1. Multiplying before
        // dividing keeps rounding from adding up: with 10 bits at 115200 baud, bytes 0 and 1
        // arrive at 86805 and 173611 ns, not at twice 86805. The product fits 64 bits for about
        // 922 million bytes of 10 bits.
        const auto bits = static_cast<int64_t>(line_.bitsPerChar) * 1000000000LL;
        return static_cast<int64_t>(index + 1) * bits / static_cast<int64_t>(line_.baud) + paused_;
    }

private:
    const LineModel& line_;
    const std::vector<Pause>& pauses_;
    size_t next_ = 0;
    int64_t paused_ = 0;
};

// Copies the bytes [from, to) and records `from` as the chunk's offset. The models call it with
// ranges that follow each other without a hole, which ChunkHolding relies on.
void Ship(Schedule& schedule, const DeviceStream& stream, int64_t at, size_t from, size_t to) {
    schedule.push_back(Chunk{nanoseconds(at), from,
                             Bytes(stream.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                   stream.bytes.begin() + static_cast<std::ptrdiff_t>(to))});
}

// Ftdi and CdcAcm: at each tick what has crossed since the last chunk, at
// most `packetBytes`; Ftdi also ships a full packet as soon as it is full.
Schedule Ticked(const LineModel& line, const DeviceStream& stream, bool shipWhenFull) {
    Schedule schedule;
    const size_t n = stream.bytes.size();
    const int64_t period = line.period.count();
    // A packet size of 0 means no limit: one tick may then take the whole stream.
    const size_t packet = line.packetBytes ? line.packetBytes : n;
    Arrivals arrivals(line, stream);
    // Worked out once in rising order, as Arrivals demands; the loop below can then look ahead
    // freely.
    std::vector<int64_t> arrival(n);
    for (size_t i = 0; i < n; ++i) arrival[i] = arrivals.At(i);
    int64_t lastTick = 0;
    size_t from = 0;
    while (from < n) {
        int64_t tick = TickAtOrAfter(arrival[from], period);
        // Allows one packet per period. With a 1 ms period and 64-byte packets, 150 bytes waiting
        // at 5 ms leave as 64 at 5 ms, 64 at 6 ms and 22 at 7 ms if no more arrive. Without this
        // line all three would leave at 5 ms.
        if (!shipWhenFull) tick = std::max(tick, lastTick + period);
        const size_t fullEnd = from + packet;
        // With 62-byte packets, a 16 ms tick and 10 bits at 115200 baud, full packets leave at
        // about 5.38 and 10.76 ms. The next would fill only at 16.15 ms, so the tick at 16 ms
        // takes the 60 bytes there are.
        if (shipWhenFull && fullEnd <= n && arrival[fullEnd - 1] <= tick) {
            Ship(schedule, stream, arrival[fullEnd - 1], from, fullEnd);
            from = fullEnd;
            continue;
        }
        // The tick is never before arrival[from], so the chunk holds at least one byte and the
        // outer loop moves on.
        size_t to = from;
        while (to < n && to - from < packet && arrival[to] <= tick) ++to;
        Ship(schedule, stream, tick, from, to);
        lastTick = tick;
        from = to;
    }
    return schedule;
}

// One chunk per byte at the moment it arrives; the period and the packet size play no part.
Schedule BytePaced(const LineModel& line, const DeviceStream& stream) {
    Schedule schedule;
    Arrivals arrivals(line, stream);
    for (size_t i = 0; i < stream.bytes.size(); ++i) Ship(schedule, stream, arrivals.At(i), i, i + 1);
    return schedule;
}

// FullPacket: a packet when `packetBytes` have gathered, at the arrival of
// the last of them; short of that, when the idle flush has passed since the
// last byte crossed with no other byte crossing meanwhile.
Schedule FullPackets(const LineModel& line, const DeviceStream& stream) {
    Schedule schedule;
    const size_t n = stream.bytes.size();
    const int64_t idle = line.period.count();
    Arrivals arrivals(line, stream);
    std::vector<int64_t> arrival(n);
    for (size_t i = 0; i < n; ++i) arrival[i] = arrivals.At(i);
    size_t from = 0;
    while (from < n) {
        size_t to = from + 1;
        // A byte that crosses exactly when the idle time ends still joins the packet.
        while (to < n && to - from < line.packetBytes && arrival[to] <= arrival[to - 1] + idle) {
            ++to;
        }
        // A packet that is full leaves without the idle wait, even at the stream's end. With
        // 64-byte packets, a 2 ms flush and 100 bytes of 10 bits at 115200 baud, 64 leave at about
        // 5.56 ms and the other 36 at 8.68 + 2 = 10.68 ms.
        const bool full = to - from == line.packetBytes;
        Ship(schedule, stream, full ? arrival[to - 1] : arrival[to - 1] + idle, from, to);
        from = to;
    }
    return schedule;
}

// One chunk per piece: pieces end where a frame, a run of strays or a pause
// begins.
Schedule Whole(const LineModel& line, const DeviceStream& stream) {
    std::vector<size_t> cuts;
    for (const SentFrame& f : stream.frames) cuts.push_back(f.offset);
    for (const Stray& r : stream.strays) cuts.push_back(r.at);
    for (const Pause& p : stream.pauses) cuts.push_back(p.at);
    // The end of the stream closes the last piece.
    cuts.push_back(stream.bytes.size());
    std::sort(cuts.begin(), cuts.end());
    // Positions coincide often, for example when a gap lies right before a frame, and would give
    // empty pieces.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Schedule schedule;
    Arrivals arrivals(line, stream);
    size_t from = 0;
    for (size_t end : cuts) {
        // Skips the cut at 0, where the first frame begins and no piece ends.
        if (end <= from) continue;
        Ship(schedule, stream, arrivals.At(end - 1), from, end);
        from = end;
    }
    return schedule;
}

// Each chunk later by a random 0..jitter, never before the one ahead of it.
void AddJitter(const LineModel& line, Schedule& schedule) {
    const auto most = static_cast<uint64_t>(line.jitter.count());
    if (most == 0) return;
    int64_t latest = 0;
    for (size_t i = 0; i < schedule.size(); ++i) {
        // Drawn from the chunk's number and the jitter's own seed, so one stream can be replayed
        // with different delays. The + 1 lets the full jitter come up too.
        const auto delay = static_cast<int64_t>(
            Pick(line.jitterSeed, static_cast<uint32_t>(i), kJitter) % (most + 1));
        // Chunks at 10 and 11 ms with delays of 5 and 0 ms both arrive at 15 ms: the second is
        // held back, so the stream keeps its order.
        latest = std::max(latest, schedule[i].at.count() + delay);
        schedule[i].at = nanoseconds(latest);
    }
}

// Noise on the bytes of one frame as they cross the line. `moved[k]` is
// then where byte k of `sent` went in `line` (or the byte after it, for a
// lost one); true when anything was touched. A byte added behind the
// frame's last byte lies between two frames and leaves the frame whole: it
// goes to `*behind` (else -1), for the stream to carry as a stray.
bool AddNoise(const StreamOptions& o, uint32_t seq, const Bytes& sent, Bytes& line,
              std::vector<size_t>& moved, int* behind) {
    *behind = -1;
    bool touched = false;
    // One entry more than there are bytes, so that the end of the frame has a place as well.
    moved.assign(sent.size() + 1, 0);
    for (size_t k = 0; k < sent.size(); ++k) {
        // Noted before the byte can be dropped, so a lost byte points to where the next kept one
        // goes.
        moved[k] = line.size();
        if (o.dropRate > 0 && Happens(PickAt(o.seed, seq, kDrop, k), o.dropRate)) {
            touched = true;
            // A lost byte is neither flipped nor followed by an added one.
            continue;
        }
        unsigned char byte = sent[k];
        if (o.flipRate > 0 && Happens(PickAt(o.seed, seq, kFlip, k), o.flipRate)) {
            // Exactly one bit changes, so a flipped byte always differs from the one sent.
            byte ^= static_cast<unsigned char>(1u << (PickAt(o.seed, seq, kFlipBit, k) % 8));
            touched = true;
        }
        line.push_back(byte);
        if (o.insertRate > 0 && Happens(PickAt(o.seed, seq, kInsert, k), o.insertRate)) {
            // Can be any of the 256 values, 0x7E included, unlike the strays that BuildStream
            // makes between frames.
            const auto added = static_cast<unsigned char>(PickAt(o.seed, seq, kInsertByte, k));
            if (k + 1 == sent.size()) {
                *behind = added;
            } else {
                line.push_back(added);
                touched = true;
            }
        }
    }
    moved[sent.size()] = line.size();
    return touched;
}

// Must run on the frame at its full length and after the last change to its contents, since the
// sums cover what the frame holds now.
void FillCheck(FrameCheck check, Bytes& frame) {
    if (check == FrameCheck::Vamo) PutLineVamo(frame.data(), frame.size());
    if (check == FrameCheck::Lesk) PutLineLesk(frame.data(), frame.size());
}

// The smallest frame that can carry a frame: the carried one lies within
// bytes 12 to L-3, clear of the Vamo field and the Lesk trailer.
constexpr size_t kCarrierMin = 26;
// Keeps the numbers of carried frames apart from the stream's own, as long as those stay below it.
// Check then finds no sent frame for a carried one that was delivered, and counts it as invented.
constexpr uint32_t kCarriedSeq = 0xC0000000u;

}  // namespace

// Like the other setters here, returns a changed copy, so calls chain and the base options can be
// reused. The limits are checked only in BuildStream, and only when `percent` is above 0.
StreamOptions StreamOptions::Strays(double percent, size_t min, size_t max) const {
    StreamOptions o = *this;
    o.strayPercent = percent;
    o.strayMin = min;
    o.strayMax = max;
    return o;
}

StreamOptions StreamOptions::StartBytes(double percent) const {
    StreamOptions o = *this;
    o.startBytePercent = percent;
    return o;
}

// A `max` of 0, or one equal to `min`, gives stalls of the fixed length `min`; any other `max`
// below `min` makes BuildStream throw.
StreamOptions StreamOptions::Stalls(size_t every, nanoseconds min, nanoseconds max) const {
    StreamOptions o = *this;
    o.pauseEvery = every;
    o.pause = min;
    o.pauseMax = max;
    return o;
}

StreamOptions StreamOptions::Carrying(size_t every) const {
    StreamOptions o = *this;
    o.carryEvery = every;
    return o;
}

StreamOptions StreamOptions::Checked(FrameCheck check) const {
    StreamOptions o = *this;
    o.checksum = check;
    return o;
}

// These are chances per byte from 0 to 1, unlike the percentages that Strays and StartBytes take.
StreamOptions StreamOptions::Noisy(double flip, double drop, double insert) const {
    StreamOptions o = *this;
    o.flipRate = flip;
    o.dropRate = drop;
    o.insertRate = insert;
    return o;
}

size_t DeviceStream::WholeFrames() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const SentFrame& f) { return f.Whole(); }));
}

size_t DeviceStream::CutFrames() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const SentFrame& f) { return f.cut; }));
}

// A frame both cut and damaged counts here and in CutFrames, whereas Check counts it as cut only.
size_t DeviceStream::DamagedFrames() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const SentFrame& f) { return f.damaged; }));
}

// Gives the bytes as they crossed the line, after cutting and noise. An index past the last frame
// throws.
Bytes DeviceStream::FrameBytes(size_t index) const {
    const SentFrame& f = frames.at(index);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
}

// The result follows from the options alone. Each round appends in line order: gap, strays, the
// frame with its noise, then a byte added behind it. Pauses and frames are recorded in that order
// too, so their positions never fall, which Arrivals needs.
DeviceStream BuildStream(const StreamOptions& o) {
    if (o.minLength < kLineFrameMin || o.maxLength > kLineFrameMax || o.minLength > o.maxLength) {
        throw std::invalid_argument("BuildStream: frame lengths must lie within 12..1024");
    }
    // Check finds a sent frame by its number, so two frames must not share one.
    if (o.seqStep == 0) throw std::invalid_argument("BuildStream: the numbers must rise");
    // PutLineLesk subtracts 19 from the length, which would wrap around for a shorter frame.
    if (o.checksum == FrameCheck::Lesk && o.minLength < kLineLeskMin) {
        throw std::invalid_argument("BuildStream: Lesk frames have 19 bytes or more");
    }
    if (o.strayPercent > 0 && (o.strayMin == 0 || o.strayMin > o.strayMax)) {
        throw std::invalid_argument("BuildStream: strays need 1 <= strayMin <= strayMax");
    }
    if (o.pauseMax.count() > 0 && o.pauseMax < o.pause) {
        throw std::invalid_argument("BuildStream: pauseMax below pause");
    }
    const bool noisy = o.flipRate > 0 || o.dropRate > 0 || o.insertRate > 0;
    DeviceStream stream;
    stream.seed = o.seed;
    Bytes line;
    std::vector<size_t> moved;
    for (size_t i = 0; i < o.frames; ++i) {
        const uint32_t seq = o.firstSeq + static_cast<uint32_t>(i) * o.seqStep;
        const size_t full = Within(Pick(o.seed, seq, kLength), o.minLength, o.maxLength);
        // Counts from 1: a cutEvery of 10 cuts the 10th, 20th and 30th frames.
        const bool cut = o.cutEvery > 0 && (i + 1) % o.cutEvery == 0;
        // A cut frame keeps 1 to full-1 bytes.
        const size_t length = cut ? Within(Pick(o.seed, seq, kCutAt), 1, full - 1) : full;
        // The gap goes before any strays, which therefore run straight into the frame behind them.
        // The first frame has neither.
        if (i > 0 && o.gap.count() > 0) stream.pauses.push_back(Pause{stream.bytes.size(), o.gap});
        if (i > 0 && o.strayPercent > 0 &&
            Happens(Pick(o.seed, seq, kStray), o.strayPercent / 100)) {
            const size_t count = Within(Pick(o.seed, seq, kStrayLength), o.strayMin, o.strayMax);
            // Strays right behind a byte that noise added behind the frame
            // before are one run with it.
            if (!stream.strays.empty() &&
                stream.strays.back().at + stream.strays.back().length == stream.bytes.size()) {
                stream.strays.back().length += count;
            } else {
                stream.strays.push_back(Stray{stream.bytes.size(), count});
            }
            for (size_t k = 0; k < count; ++k) {
                // 255 values: all but the start byte.
                const auto v = static_cast<unsigned>(PickAt(o.seed, seq, kStrayByte, k) % 255);
                // Closes the hole at 0x7E: 0x7D stays, 0x7E becomes 0x7F and 254 becomes 255.
                stream.bytes.push_back(static_cast<unsigned char>(v < kLineStart ? v : v + 1));
            }
        }
        // Built at full length even when it will be cut, so the length field of a cut frame
        // promises more bytes than follow.
        Bytes frame = LineFrame(full, seq, o.seed);
        if (o.startBytePercent > 0) {
            // Starts at byte 10 to leave the sequence number and the length field intact.
            for (size_t k = 10; k < full; ++k) {
                if (Happens(PickAt(o.seed, seq, kStartByte, k), o.startBytePercent / 100)) {
                    frame[k] = kLineStart;
                }
            }
        }
        size_t carriedAt = 0;  // 0: carries none
        if (o.carryEvery > 0 && (i + 1) % o.carryEvery == 0 && full >= kCarrierMin) {
            // 12 bytes ahead of the carried frame and 2 behind it are kept free. The smallest
            // carrier of 26 bytes has room for 12, the shortest frame; with Lesk the carried frame
            // needs 19, so the carrier needs 33.
            const size_t room = full - 14;
            const size_t least = o.checksum == FrameCheck::Lesk ? kLineLeskMin : kLineFrameMin;
            if (room >= least) {
                Bytes carried = LineFrame(Within(Pick(o.seed, seq, kCarryLength), least,
                                                 std::min<size_t>(64, room)),
                                          kCarriedSeq + static_cast<uint32_t>(i), o.seed);
                FillCheck(o.checksum, carried);
                // For a full length of 100 and 64 carried bytes, room is 86 and the start lies
                // from 12 to 34, so the carried frame ends at byte 97 at the latest, ahead of the
                // two trailer bytes.
                carriedAt = Within(Pick(o.seed, seq, kCarryAt), 12, 12 + room - carried.size());
                std::copy(carried.begin(), carried.end(),
                          frame.begin() + static_cast<std::ptrdiff_t>(carriedAt));
            }
        }
        // Comes after the start bytes and the carried frame, which it must cover, and before the
        // cut, which may take the trailer away.
        FillCheck(o.checksum, frame);
        frame.resize(length);
        // Where the frame stalls, in its bytes before noise: before the
        // frame it carries, or at a random byte.
        size_t stallAt = 0;
        if (o.pauseEvery > 0 && (i + 1) % o.pauseEvery == 0 && o.pause.count() > 0 && length >= 2) {
            // A cut may have removed the carried frame; the stall then falls on a random byte that
            // is still there, but not on the first.
            stallAt = carriedAt > 0 && carriedAt < length
                          ? carriedAt
                          : Within(Pick(o.seed, seq, kPauseAt), 1, length - 1);
        }
        bool damaged = false;
        int behind = -1;
        const size_t offset = stream.bytes.size();
        size_t sentLength = length;
        if (noisy) {
            line.clear();
            damaged = AddNoise(o, seq, frame, line, moved, &behind);
            stream.bytes.insert(stream.bytes.end(), line.begin(), line.end());
            sentLength = line.size();
            // Moves the stall to where its byte went. The minimum of 1 keeps it inside the frame
            // when all bytes ahead of it were lost, and 0 still means no stall.
            stallAt = stallAt > 0 ? std::max<size_t>(1, moved[stallAt]) : 0;
        } else {
            stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        }
        // Records both the bytes that really crossed and the full length the frame was built with.
        stream.frames.push_back(SentFrame{seq, offset, sentLength, full, cut, damaged});
        // When noise lost every byte from the stall on, the pause would lie behind the frame, so
        // it is left out.
        if (stallAt > 0 && stallAt < sentLength) {
            nanoseconds stall = o.pause;
            if (o.pauseMax > o.pause) {
                stall += nanoseconds(static_cast<int64_t>(
                    Pick(o.seed, seq, kPauseLength) %
                    static_cast<uint64_t>((o.pauseMax - o.pause).count() + 1)));
            }
            stream.pauses.push_back(Pause{offset + stallAt, stall});
        }
        if (behind >= 0) {
            stream.strays.push_back(Stray{stream.bytes.size(), 1});
            stream.bytes.push_back(static_cast<unsigned char>(behind));
        }
    }
    return stream;
}

LineModel LineModel::Ftdi(unsigned long baud, milliseconds latency) {
    LineModel m;
    m.kind = Kind::Ftdi;
    m.baud = baud;
    m.period = latency;
    m.packetBytes = 62;
    return m;
}

LineModel LineModel::BytePaced(unsigned long baud) {
    LineModel m;
    m.kind = Kind::BytePaced;
    m.baud = baud;
    return m;
}

// One packet of 64 bytes per 1 ms carries at most 64000 bytes a second. With 10 bits per
// character, a line faster than 640000 baud falls behind its arrivals.
LineModel LineModel::CdcAcm(unsigned long baud) {
    LineModel m;
    m.kind = Kind::CdcAcm;
    m.baud = baud;
    m.period = milliseconds(1);
    m.packetBytes = 64;
    return m;
}

LineModel LineModel::Whole(unsigned long baud) {
    LineModel m;
    m.kind = Kind::Whole;
    m.baud = baud;
    return m;
}

// `period` holds the idle time here, measured from the last byte and not on a grid of ticks.
LineModel LineModel::FullPacket(unsigned long baud, size_t packetBytes, nanoseconds idleFlush) {
    LineModel m;
    m.kind = Kind::FullPacket;
    m.baud = baud;
    m.packetBytes = packetBytes;
    m.period = idleFlush;
    return m;
}

LineModel LineModel::Jittered(nanoseconds most, uint32_t seed) const {
    LineModel m = *this;
    m.jitter = most;
    m.jitterSeed = seed;
    return m;
}

// Rounded down to whole nanoseconds, so multiplying it by a byte count drifts from the times that
// Arrivals gives. The baud rate must not be 0.
nanoseconds LineModel::CharTime() const {
    return nanoseconds(static_cast<int64_t>(bitsPerChar) * 1000000000LL /
                       static_cast<int64_t>(baud));
}

std::string LineModel::Name() const {
    const std::string rate = std::to_string(baud);
    const auto ms = [](nanoseconds t) {
        const double v = static_cast<double>(t.count()) / 1e6;
        char text[32];
        snprintf(text, sizeof text, "%g ms", v);
        return std::string(text);
    };
    std::string name = rate;
    switch (kind) {
    case Kind::Ftdi: name = "FTDI-like " + rate + ", " + ms(period) + " tick"; break;
    case Kind::BytePaced: name = "byte-paced " + rate; break;
    case Kind::CdcAcm: name = "CDC-ACM-like " + rate; break;
    case Kind::Whole: name = "whole frames " + rate; break;
    case Kind::FullPacket:
        name = "full " + std::to_string(packetBytes) + "-byte packets " + rate + ", " +
               ms(period) + " idle flush";
        break;
    }
    if (jitter.count() > 0) name += ", 0-" + ms(jitter) + " jitter";
    return name;
}

// Starts a fresh Arrivals each time, so indexes may come in any order, at the cost of walking the
// pauses again for each call.
nanoseconds ArrivalOf(const LineModel& line, const DeviceStream& stream, size_t index) {
    return nanoseconds(Arrivals(line, stream).At(index));
}

Schedule ScheduleFor(const LineModel& line, const DeviceStream& stream) {
    if (line.baud == 0 || line.bitsPerChar == 0) {
        throw std::invalid_argument("ScheduleFor: the line needs a rate and a character size");
    }
    // Ticked divides by the period, so a period of 0 must not get through.
    if ((line.kind == LineModel::Kind::Ftdi || line.kind == LineModel::Kind::CdcAcm ||
         line.kind == LineModel::Kind::FullPacket) &&
        line.period.count() <= 0) {
        throw std::invalid_argument("ScheduleFor: the model needs a period");
    }
    // A size of 0 means no limit in the ticked models, but in FullPackets it would leave single
    // bytes that never count as full.
    if (line.kind == LineModel::Kind::FullPacket && line.packetBytes == 0) {
        throw std::invalid_argument("ScheduleFor: full packets need a size");
    }
    // AddJitter turns the value into an unsigned one, where a negative would become huge.
    if (line.jitter.count() < 0) throw std::invalid_argument("ScheduleFor: negative jitter");
    Schedule schedule;
    switch (line.kind) {
    case LineModel::Kind::Ftdi: schedule = Ticked(line, stream, true); break;
    case LineModel::Kind::CdcAcm: schedule = Ticked(line, stream, false); break;
    case LineModel::Kind::BytePaced: schedule = BytePaced(line, stream); break;
    case LineModel::Kind::Whole: schedule = Whole(line, stream); break;
    case LineModel::Kind::FullPacket: schedule = FullPackets(line, stream); break;
    }
    // Runs last and moves only the times; the chunks keep their bytes and offsets.
    AddJitter(line, schedule);
    return schedule;
}

size_t ChunkHolding(const Schedule& schedule, size_t offset) {
    // Finds the first chunk that begins past `offset`; the one before it holds the byte. With
    // chunks at 0, 62 and 124, offset 61 gives 0 and 62 gives 1. The schedule must not be empty,
    // and an offset past the end gives the last chunk.
    const auto after = std::upper_bound(
        schedule.begin(), schedule.end(), offset,
        [](size_t at, const Chunk& c) { return at < c.offset; });
    return static_cast<size_t>(after - schedule.begin()) - 1;
}

// Shows what a host gets that goes by the start byte and the length field alone, without
// checksums: behind a cut frame it may take the next frame's bytes for the missing ones. Chunk
// times play no part, and an incomplete frame at the end is left out.
std::vector<Bytes> LengthOnlyFrames(const Schedule& schedule) {
    std::vector<Bytes> frames;
    StreamFramer framer;
    const auto take = [&frames](const unsigned char* frame, size_t length) {
        // The bytes must be copied here, as they lie in the framer's own store, which Feed shifts
        // afterwards.
        frames.emplace_back(frame, frame + length);
    };
    for (const Chunk& chunk : schedule) {
        // The framer takes at most 4096 bytes a call.
        for (size_t at = 0; at < chunk.bytes.size(); at += 4096) {
            framer.Feed(chunk.bytes.data() + at, std::min<size_t>(4096, chunk.bytes.size() - at),
                        take);
        }
    }
    return frames;
}

StreamCheck Check(const DeviceStream& stream, const std::vector<Bytes>& received) {
    StreamCheck c;
    // Sequence number -> index in stream.frames, for whole frames: a
    // received frame is then compared with the stream's bytes of that frame.
    std::unordered_map<uint32_t, size_t> wholeBySeq;
    wholeBySeq.reserve(stream.frames.size());
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        const SentFrame& f = stream.frames[i];
        // Cut is asked first, so a frame that is cut and damaged counts once, as cut.
        if (f.cut) {
            ++c.cuts;
        } else if (f.damaged) {
            ++c.damaged;
        } else {
            ++c.sentWhole;
            wholeBySeq[f.seq] = i;
        }
    }
    std::vector<bool> delivered(stream.frames.size(), false);
    size_t latest = 0;
    bool any = false;
    for (const Bytes& r : received) {
        ++c.received;
        // Bytes 1 to 4 hold the number, so anything shorter than 5 bytes cannot be looked up and
        // counts as invented.
        const auto found = r.size() >= 5 ? wholeBySeq.find(LineFrameNumber(r.data()))
                                         : wholeBySeq.end();
        if (found == wholeBySeq.end()) {
            ++c.invented;
            continue;
        }
        const SentFrame& f = stream.frames[found->second];
        // A matching number is not enough: one wrong byte makes the frame invented, and the frame
        // that was sent still counts as lost unless it also arrives intact.
        if (r.size() != f.length ||
            !std::equal(r.begin(), r.end(),
                        stream.bytes.begin() + static_cast<std::ptrdiff_t>(f.offset))) {
            ++c.invented;
            continue;
        }
        if (delivered[found->second]) {
            ++c.duplicates;
            continue;
        }
        delivered[found->second] = true;
        ++c.delivered;
        // Compared with the furthest frame so far: for 1, 3, 2, 4 only the 2 is out of order.
        // Duplicates and invented frames have left the loop before this point.
        if (any && found->second < latest) ++c.outOfOrder;
        latest = any ? std::max(latest, found->second) : found->second;
        any = true;
    }
    size_t run = 0;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        // A cut or damaged frame does not break a run: a lost frame, a cut one and another lost
        // one make a longest loss of 2.
        if (!stream.frames[i].Whole()) continue;  // neither lost nor the end of a loss
        if (delivered[i]) {
            run = 0;
            continue;
        }
        ++c.lost;
        c.lostSeqs.push_back(stream.frames[i].seq);
        c.longestLoss = std::max(c.longestLoss, ++run);
    }
    c.lostPerCut = c.cuts ? static_cast<double>(c.lost) / static_cast<double>(c.cuts) : 0.0;
    return c;
}

std::string StreamCheck::Describe() const {
    std::string text = std::to_string(sentWhole) + " whole and " + std::to_string(cuts) +
                       " cut frames sent" +
                       (damaged ? ", " + std::to_string(damaged) + " damaged" : std::string()) +
                       "; " + std::to_string(received) + " received: " +
                       std::to_string(delivered) + " delivered, " + std::to_string(lost) +
                       " lost, " + std::to_string(invented) + " invented, " +
                       std::to_string(duplicates) + " duplicated, " +
                       std::to_string(outOfOrder) + " out of order";
    if (cuts) {
        char perCut[48];
        snprintf(perCut, sizeof perCut, "; %.2f lost per cut", lostPerCut);
        text += perCut;
    }
    if (!lostSeqs.empty()) {
        text += "; longest loss " + std::to_string(longestLoss) + " in a row; lost:";
        // Lists at most the first 20 numbers; the full count already stands in the text as the
        // lost frames.
        for (size_t i = 0; i < lostSeqs.size() && i < 20; ++i) {
            text += " " + std::to_string(lostSeqs[i]);
        }
        if (lostSeqs.size() > 20) text += " ...";
    }
    return text;
}

}  // namespace devkit
