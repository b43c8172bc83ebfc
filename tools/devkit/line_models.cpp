// Device streams, the delivery models and the checker of line_models.h:
// plain computation, no clock and no platform, so that tests check a
// schedule exactly.
#include "line_models.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace devkit {

namespace {

// A random value for frame `seq` of a stream and one of its choices.
uint64_t Pick(uint32_t seed, uint32_t seq, uint64_t what) {
    // The seed fills the high 32 bits and the number the low ones, so each pair has its own key;
    // `what` then shifts the mixer's input. Equal arguments give equal values, which makes a
    // stream repeatable.
    return LineMix((static_cast<uint64_t>(seed) << 32 | seq) * 0x9E3779B97F4A7C15ull + what);
}

// Separate values keep a frame's length, cut and pause position independent of each other.
// Changing one changes the streams built from the same seed.
enum Choice : uint64_t { kLength = 1, kCutAt = 2, kPauseAt = 3 };

// The first latency tick or period boundary (multiples of `period` from the
// start) at or after `t`.
int64_t TickAtOrAfter(int64_t t, int64_t period) { return (t + period - 1) / period * period; }

// Arrival times in stream order, the pauses added up as the index passes
// them.
class Arrivals {
public:
    // Keeps references to the line and the stream's pauses, so both must outlive the object.
    Arrivals(const LineModel& line, const DeviceStream& stream)
        : line_(line), pauses_(stream.pauses) {}

    // Calls must not go back to a smaller index, because pauses once added are not taken off
    // again. Skipping ahead is fine. The pauses must be sorted by position, as BuildStream leaves
    // them.
    int64_t At(size_t index) {
        // The comparison includes equality: a pause at index 5 already delays byte 5.
        while (next_ < pauses_.size() && pauses_[next_].at <= index) {
            paused_ += pauses_[next_++].length.count();
        }
        const auto bits = static_cast<int64_t>(line_.bitsPerChar) * 1000000000LL;
        // A byte has arrived when its last bit has, hence index + 1. Multiplying before dividing
        // keeps rounding from adding up: with 10 bits at 115200 baud, byte 0 arrives at 86805 ns
        // and byte 1 at 173611, not 173610.
        return static_cast<int64_t>(index + 1) * bits / static_cast<int64_t>(line_.baud) + paused_;
    }

private:
    const LineModel& line_;
    const std::vector<Pause>& pauses_;
    size_t next_ = 0;
    int64_t paused_ = 0;
};

// Takes the half-open range from `from` to `to`; the chunk gets its own copy of the bytes.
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
    // A packet size of 0 means no limit, so the whole stream may go in one chunk.
    const size_t packet = line.packetBytes ? line.packetBytes : n;
    Arrivals arrivals(line, stream);
    std::vector<int64_t> arrival(n);
    for (size_t i = 0; i < n; ++i) arrival[i] = arrivals.At(i);
    int64_t lastTick = 0;
    size_t from = 0;
    while (from < n) {
        // Counted from the first waiting byte, so idle ticks make no chunk. With a 16 ms period,
        // an arrival at 17 ms ships at 32 ms and one at exactly 16 ms ships at 16 ms.
        int64_t tick = TickAtOrAfter(arrival[from], period);
        // Allows one packet per period. Without it, bytes left over from a full packet would go
        // out at the same tick, since they had arrived by then too.
        if (!shipWhenFull) tick = std::max(tick, lastTick + period);
        const size_t fullEnd = from + packet;
        // A packet that fills before the tick leaves when its last byte arrives: 62 bytes of 10
        // bits at 115200 baud take about 5.4 ms, well before a 16 ms tick.
        if (shipWhenFull && fullEnd <= n && arrival[fullEnd - 1] <= tick) {
            Ship(schedule, stream, arrival[fullEnd - 1], from, fullEnd);
            from = fullEnd;
            continue;
        }
        // The byte at `from` has arrived by `tick`, so the scan takes at least one byte and the
        // outer loop always advances.
        size_t to = from;
        while (to < n && to - from < packet && arrival[to] <= tick) ++to;
        Ship(schedule, stream, tick, from, to);
        lastTick = tick;
        from = to;
    }
    return schedule;
}

Schedule BytePaced(const LineModel& line, const DeviceStream& stream) {
    Schedule schedule;
    Arrivals arrivals(line, stream);
    for (size_t i = 0; i < stream.bytes.size(); ++i) Ship(schedule, stream, arrivals.At(i), i, i + 1);
    return schedule;
}

// One chunk per piece: pieces end where a frame or a pause begins.
Schedule Whole(const LineModel& line, const DeviceStream& stream) {
    std::vector<size_t> cuts;
    for (const SentFrame& f : stream.frames) cuts.push_back(f.offset);
    for (const Pause& p : stream.pauses) cuts.push_back(p.at);
    cuts.push_back(stream.bytes.size());
    std::sort(cuts.begin(), cuts.end());
    // A gap between frames begins at the next frame's offset, so that position is listed twice.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Schedule schedule;
    Arrivals arrivals(line, stream);
    size_t from = 0;
    for (size_t end : cuts) {
        // Skips the cut at offset 0, where the first frame begins and no bytes precede it.
        if (end <= from) continue;
        // A piece ships when its last byte has arrived. The ends rise, as Arrivals::At requires.
        Ship(schedule, stream, arrivals.At(end - 1), from, end);
        from = end;
    }
    return schedule;
}

}  // namespace

size_t DeviceStream::WholeFrames() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const SentFrame& f) { return !f.cut; }));
}

size_t DeviceStream::CutFrames() const { return frames.size() - WholeFrames(); }

DeviceStream BuildStream(const StreamOptions& o) {
    // The minimum of 12 also keeps full - 1 above zero, which the cut length below divides by.
    if (o.minLength < kLineFrameMin || o.maxLength > kLineFrameMax || o.minLength > o.maxLength) {
        throw std::invalid_argument("BuildStream: frame lengths must lie within 12..1024");
    }
    // With a step of 0 all frames would share one number, and Check finds frames by number.
    if (o.seqStep == 0) throw std::invalid_argument("BuildStream: the numbers must rise");
    DeviceStream stream;
    stream.seed = o.seed;
    for (size_t i = 0; i < o.frames; ++i) {
        const uint32_t seq = o.firstSeq + static_cast<uint32_t>(i) * o.seqStep;
        // The remainder covers both limits: for 12 to 1024 it runs from 0 to 1012.
        const size_t full =
            o.minLength + Pick(o.seed, seq, kLength) % (o.maxLength - o.minLength + 1);
        // Counts from 1, so with cutEvery 5 the frames at index 4, 9 and so on are cut.
        const bool cut = o.cutEvery > 0 && (i + 1) % o.cutEvery == 0;
        // A cut frame keeps 1 to full-1 bytes.
        const size_t length = cut ? 1 + Pick(o.seed, seq, kCutAt) % (full - 1) : full;
        const size_t offset = stream.bytes.size();
        if (i > 0 && o.gap.count() > 0) stream.pauses.push_back(Pause{offset, o.gap});
        // Built at full length and then shortened, so a cut frame that still reaches its length
        // field declares more bytes than follow.
        const Bytes frame = LineFrame(full, seq, o.seed);
        stream.bytes.insert(stream.bytes.end(), frame.begin(),
                            frame.begin() + static_cast<std::ptrdiff_t>(length));
        stream.frames.push_back(SentFrame{seq, offset, length, full, cut});
        // The pause falls inside the frame, before one of its bytes 1 to length - 1. A one-byte
        // frame has no such place, and length - 1 would be a zero divisor.
        if (o.pauseEvery > 0 && (i + 1) % o.pauseEvery == 0 && o.pause.count() > 0 && length >= 2) {
            stream.pauses.push_back(
                Pause{offset + 1 + static_cast<size_t>(Pick(o.seed, seq, kPauseAt) % (length - 1)),
                      o.pause});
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

// Sets no period or packet size, because this model's schedule reads neither.
LineModel LineModel::BytePaced(unsigned long baud) {
    LineModel m;
    m.kind = Kind::BytePaced;
    m.baud = baud;
    return m;
}

LineModel LineModel::CdcAcm(unsigned long baud) {
    LineModel m;
    m.kind = Kind::CdcAcm;
    m.baud = baud;
    m.period = milliseconds(1);
    // 64 bytes each millisecond cap the model at 64000 bytes per second; a faster line builds up a
    // backlog that Ticked spreads over later ticks.
    m.packetBytes = 64;
    return m;
}

LineModel LineModel::Whole(unsigned long baud) {
    LineModel m;
    m.kind = Kind::Whole;
    m.baud = baud;
    return m;
}

// Rounded down to whole nanoseconds, so multiples of it drift from the times of Arrivals::At. The
// rate must not be 0.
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
    switch (kind) {
    case Kind::Ftdi: return "FTDI-like " + rate + ", " + ms(period) + " tick";
    case Kind::BytePaced: return "byte-paced " + rate;
    case Kind::CdcAcm: return "CDC-ACM-like " + rate;
    case Kind::Whole: return "whole frames " + rate;
    }
    return rate;
}

nanoseconds ArrivalOf(const LineModel& line, const DeviceStream& stream, size_t index) {
    // A new Arrivals for each call adds the pauses from the start, so indexes may be asked for in
    // any order.
    return nanoseconds(Arrivals(line, stream).At(index));
}

Schedule ScheduleFor(const LineModel& line, const DeviceStream& stream) {
    // The rate is a divisor in Arrivals::At, and a character of no bits would make bytes arrive in
    // no time.
    if (line.baud == 0 || line.bitsPerChar == 0) {
        throw std::invalid_argument("ScheduleFor: the line needs a rate and a character size");
    }
    // TickAtOrAfter divides by the period; the other two models do not use it.
    if ((line.kind == LineModel::Kind::Ftdi || line.kind == LineModel::Kind::CdcAcm) &&
        line.period.count() <= 0) {
        throw std::invalid_argument("ScheduleFor: the model needs a period");
    }
    switch (line.kind) {
    case LineModel::Kind::Ftdi: return Ticked(line, stream, true);
    case LineModel::Kind::CdcAcm: return Ticked(line, stream, false);
    case LineModel::Kind::BytePaced: return BytePaced(line, stream);
    case LineModel::Kind::Whole: return Whole(line, stream);
    }
    return {};
}

size_t ChunkHolding(const Schedule& schedule, size_t offset) {
    // Finds the first chunk that begins after `offset`; the one before it holds the byte. With
    // chunks at 0, 62 and 124, offset 62 gives index 1. The schedule must not be empty and must
    // begin at or before `offset`.
    const auto after = std::upper_bound(
        schedule.begin(), schedule.end(), offset,
        [](size_t at, const Chunk& c) { return at < c.offset; });
    return static_cast<size_t>(after - schedule.begin()) - 1;
}

StreamCheck Check(const DeviceStream& stream, const std::vector<Bytes>& received) {
    StreamCheck c;
    std::map<uint32_t, size_t> wholeBySeq;  // sequence number -> index in stream.frames
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        if (stream.frames[i].cut) {
            ++c.cuts;
        } else {
            ++c.sentWhole;
            // Cut frames stay out of the map, so a received frame with a cut one's number counts
            // as invented.
            wholeBySeq[stream.frames[i].seq] = i;
        }
    }
    std::vector<bool> delivered(stream.frames.size(), false);
    size_t latest = 0;
    bool any = false;
    for (const Bytes& r : received) {
        ++c.received;
        // Five bytes are the start byte and the four of the number, the least that LineFrameNumber
        // can read.
        const auto found = r.size() >= 5 ? wholeBySeq.find(LineFrameNumber(r.data()))
                                         : wholeBySeq.end();
        if (found == wholeBySeq.end()) {
            ++c.invented;
            continue;
        }
        const SentFrame& f = stream.frames[found->second];
        // The size is compared first, so the byte comparison stays within the sent frame.
        if (r.size() != f.length ||
            !std::equal(r.begin(), r.end(),
                        stream.bytes.begin() + static_cast<std::ptrdiff_t>(f.offset))) {
            ++c.invented;
            continue;
        }
        // Only the first copy counts as delivered, and later ones do not affect the order count.
        if (delivered[found->second]) {
            ++c.duplicates;
            continue;
        }
        delivered[found->second] = true;
        ++c.delivered;
        // Compares places in the stream, not sequence numbers. `latest` is the furthest place so
        // far: frames arriving as 0, 2, 1, 3 count one out of order.
        if (any && found->second < latest) ++c.outOfOrder;
        latest = any ? std::max(latest, found->second) : found->second;
        any = true;
    }
    size_t run = 0;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        if (stream.frames[i].cut) continue;  // neither lost nor the end of a loss
        if (delivered[i]) {
            run = 0;
            continue;
        }
        ++c.lost;
        c.lostSeqs.push_back(stream.frames[i].seq);
        // A cut frame does not reset the run, so lost, cut, lost is a loss of 2 in a row.
        c.longestLoss = std::max(c.longestLoss, ++run);
    }
    c.lostPerCut = c.cuts ? static_cast<double>(c.lost) / static_cast<double>(c.cuts) : 0.0;
    return c;
}

std::string StreamCheck::Describe() const {
    std::string text = std::to_string(sentWhole) + " whole and " + std::to_string(cuts) +
                       " cut frames sent; " + std::to_string(received) + " received: " +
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
        // Lists at most 20 numbers; the dots follow only from the 21st on.
        for (size_t i = 0; i < lostSeqs.size() && i < 20; ++i) {
            text += " " + std::to_string(lostSeqs[i]);
        }
        if (lostSeqs.size() > 20) text += " ...";
    }
    return text;
}

}  // namespace devkit
