// The device models of tools/devkit/line_models.h: streams as asked, the
// adapters' schedules against the line's timing, the checker's verdicts, the
// length-only framer over a schedule, and the player on a real
// pseudo-terminal. Checksummed frames are checked with the library's own
// checks.
#include "line_models.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <qel_uart/qel_uart_ext.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pty_pair.h"

namespace {

using namespace devkit;
using std::chrono::duration_cast;

// The fixed seed makes two calls with the same arguments describe the same stream, which lets a
// test state exact results. Equal minLength and maxLength give frames of a single length; the
// fields not set here keep their StreamOptions defaults.
StreamOptions Frames(size_t frames, size_t minLength, size_t maxLength) {
    StreamOptions o;
    o.frames = frames;
    o.minLength = minLength;
    o.maxLength = maxLength;
    o.seed = 7;
    return o;
}

// When byte `index` has crossed the line, from the definition: one
// character time per byte, plus every pause before it.
int64_t ReferenceArrival(const LineModel& line, const DeviceStream& stream, size_t index) {
    // Kept apart from the library's own ArrivalOf so that the schedules are checked against an
    // independent calculation.
    int64_t paused = 0;
    for (const Pause& p : stream.pauses) {
        // A pause at position n holds back byte n itself, hence <= and not <.
        if (p.at <= index) paused += p.length.count();
    }
    // Multiplying before dividing rounds down once, at the end, so the error does not grow with
    // the index. Byte 9 at 9600 bit/s with 11 bits a character: 10 x 11 x 1000000000 / 9600 =
    // 11458333 ns. The product fits in 64 bits up to some 800 million bytes.
    return static_cast<int64_t>(index + 1) * line.bitsPerChar * 1000000000LL /
               static_cast<int64_t>(line.baud) + paused;
}

// ----------------------------------------------------------------- streams

struct StreamCase {
    const char* name;
    StreamOptions options;
};

class StreamBuilder : public ::testing::TestWithParam<StreamCase> {};

// Walks the stream frame by frame and recomputes from the options alone what each frame should
// look like, then does the same for the list of pauses. A stall and a gap are both a Pause and are
// told apart only by position: a gap sits on a frame's first byte, a stall behind it.
TEST_P(StreamBuilder, PlacesCutsPausesAndGapsAsAsked) {
    const StreamOptions& o = GetParam().options;
    const DeviceStream s = BuildStream(o);
    // Fatal, because the loop below takes its bounds from s.frames.
    ASSERT_EQ(s.frames.size(), o.frames);
    size_t offset = 0;
    std::vector<Pause> expectedGaps;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const SentFrame& f = s.frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(f.seq, o.firstSeq + i * o.seqStep);
        // Back to back: the next frame follows at once, after a cut too.
        EXPECT_EQ(f.offset, offset);
        // The sent length, not fullLength: a cut frame takes up only the bytes that went out.
        offset += f.length;
        EXPECT_GE(f.fullLength, o.minLength);
        EXPECT_LE(f.fullLength, o.maxLength);
        // Counts from one, so cutEvery 3 cuts frames 2, 5, 8 and so on. Zero means no cuts, and
        // testing it first also avoids a modulo by zero.
        const bool cut = o.cutEvery > 0 && (i + 1) % o.cutEvery == 0;
        EXPECT_EQ(f.cut, cut);
        if (cut) {
            // A cut leaves at least one byte and drops at least one, so it can neither remove a
            // frame altogether nor leave it whole.
            EXPECT_GE(f.length, 1u);
            EXPECT_LT(f.length, f.fullLength);
        } else {
            EXPECT_EQ(f.length, f.fullLength);
        }
        // The bytes are the frame line_frames.h builds, or its head.
        const Bytes frame = LineFrame(f.fullLength, f.seq, o.seed);
        // The frame is built at its full length and only the first f.length bytes are compared, so
        // the same check serves whole and cut frames.
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + static_cast<long>(f.length),
                               s.bytes.begin() + static_cast<long>(f.offset)));
        if (!cut) {
            EXPECT_EQ(LineFrameSeq(frame, o.seed), f.seq);
        }
        // One stall strictly inside each frame that is to pause, none in others.
        size_t inside = 0;
        for (const Pause& p : s.pauses) {
            // Both bounds are strict: a pause at f.offset is the gap before this frame, and one at
            // f.offset + f.length belongs to the next.
            if (p.at > f.offset && p.at < f.offset + f.length) {
                ++inside;
                EXPECT_EQ(p.length, o.pause);
            }
        }
        // A cut can leave a single byte, and such a frame has no position strictly inside it, so
        // no stall is expected even when its turn has come.
        const bool stalls = o.pauseEvery > 0 && (i + 1) % o.pauseEvery == 0 && f.length >= 2;
        EXPECT_EQ(inside, stalls ? 1u : 0u);
        // A gap lies between two frames, so the first frame has none: 90 frames give 89 gaps.
        if (i > 0 && o.gap.count() > 0) expectedGaps.push_back(Pause{f.offset, o.gap});
    }
    EXPECT_EQ(s.bytes.size(), offset);
    std::vector<Pause> gaps;
    for (const Pause& p : s.pauses) {
        bool atStart = false;
        // Picks out the gaps by position; what remains in s.pauses are the stalls already counted
        // above.
        for (const SentFrame& f : s.frames) atStart = atStart || f.offset == p.at;
        if (atStart) gaps.push_back(p);
    }
    ASSERT_EQ(gaps.size(), expectedGaps.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i].at, expectedGaps[i].at);
        EXPECT_EQ(gaps[i].length, expectedGaps[i].length);
    }
    // Strictly rising positions also rule out two pauses on the same byte.
    for (size_t i = 1; i < s.pauses.size(); ++i) EXPECT_LT(s.pauses[i - 1].at, s.pauses[i].at);
    EXPECT_EQ(s.WholeFrames() + s.CutFrames(), s.frames.size());
}

// Takes the base options by value and returns the changed copy. An empty {} for a duration means
// zero, that is, no pause or no gap.
StreamOptions With(StreamOptions o, size_t cutEvery, size_t pauseEvery, nanoseconds pause,
                   nanoseconds gap) {
    o.cutEvery = cutEvery;
    o.pauseEvery = pauseEvery;
    o.pause = pause;
    o.gap = gap;
    return o;
}

// The last argument names each test after its case, so the names must be unique within the suite.
// In GapsCutsAndPauses the cuts (every 5th) and stalls (every 2nd) meet on every 10th frame, which
// covers a stall inside a shortened frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamBuilder,
    ::testing::Values(
        StreamCase{"BackToBack", Frames(60, 12, 300)},
        StreamCase{"NumberedOneApart",
                   [] {
                       StreamOptions o = With(Frames(30, 12, 300), 4, 0, {}, {});
                       // A start other than zero shows that numbering begins at firstSeq: the last
                       // of the 30 frames is 1029, cut frames having used up their numbers too.
                       o.firstSeq = 1000;
                       o.seqStep = 1;
                       return o;
                   }()},
        StreamCase{"CutEvery3", With(Frames(60, 12, 300), 3, 0, {}, {})},
        StreamCase{"CutEveryFrame", With(Frames(20, 12, 40), 1, 0, {}, {})},
        StreamCase{"PauseEvery4", With(Frames(60, 12, 1024), 0, 4, milliseconds(40), {})},
        StreamCase{"GapsCutsAndPauses",
                   With(Frames(90, 12, 300), 5, 2, milliseconds(25), milliseconds(30))}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

TEST(StreamBuilderBodies, AreRandomWithStartAndFillBytesAndFollowTheSeed) {
    const DeviceStream a = BuildStream(Frames(100, 100, 300));
    size_t starts = 0, fills = 0;
    for (const SentFrame& f : a.frames) {
        // Starts one past the frame's first byte, so that only bytes behind it are counted.
        for (size_t i = f.offset + 1; i < f.offset + f.length; ++i) {
            starts += a.bytes[i] == 0x7E;
            fills += a.bytes[i] == 0xFF;
        }
    }
    // About 1 in 256 of some 20,000 body bytes each.
    EXPECT_GT(starts, 20u);
    // Around 78 of each value are to be expected, so a limit of 20 leaves ample room while still
    // failing if the value were kept out of the bodies.
    EXPECT_GT(fills, 20u);
    // Same options, same bytes: a failure seen with one seed can be repeated.
    EXPECT_EQ(BuildStream(Frames(100, 100, 300)).bytes, a.bytes);
    StreamOptions other = Frames(100, 100, 300);
    other.seed = 8;
    EXPECT_NE(BuildStream(other).bytes, a.bytes);
    // A minimum of 5 bytes is refused with an exception; the shortest frames asked for elsewhere
    // in these tests are 12 bytes.
    EXPECT_THROW(BuildStream(Frames(1, 5, 300)), std::invalid_argument);
}

// ---------------------------------------------------------------- schedules

// The first chunks of a schedule, computed by hand from the line's timing:
// at 9600 bit/s and 11 bits a character a byte takes 1.1458 ms, at 115200
// 95.49 us, at 600 18.33 ms.
struct ExactCase {
    const char* name;
    LineModel line;
    size_t frameLength;
    std::vector<std::pair<int64_t, size_t>> chunks;  // (at ns, bytes)
};

class ExactSchedule : public ::testing::TestWithParam<ExactCase> {};

// The stream has equal frames and neither pauses nor cuts, so times and sizes follow from the line
// model and the frame length alone.
TEST_P(ExactSchedule, FirstChunksAreWhatTheLineCarried) {
    const ExactCase& c = GetParam();
    const DeviceStream s = BuildStream(Frames(20, c.frameLength, c.frameLength));
    const Schedule plan = ScheduleFor(c.line, s);
    // The table holds only the beginning of the schedule, so more chunks are fine; fewer would
    // make the loop index past the end.
    ASSERT_GE(plan.size(), c.chunks.size());
    size_t offset = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        // Compared to the nanosecond, so the expected times are rounded down as the model does: 62
        // x 11 / 115200 s is 5920138.9 ns and is listed as 5920138.
        EXPECT_EQ(plan[i].at.count(), c.chunks[i].first);
        EXPECT_EQ(plan[i].bytes.size(), c.chunks[i].second);
        EXPECT_EQ(plan[i].offset, offset);
        offset += plan[i].bytes.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, ExactSchedule,
    ::testing::Values(
        // 13.96 characters in 16 ms: 13 bytes at the first tick, then 14, 14.
        ExactCase{"Ftdi9600", LineModel::Ftdi(9600), 200,
                  {{16000000, 13}, {32000000, 14}, {48000000, 14}}},
        // 27.9 characters in 16 ms.
        ExactCase{"Ftdi19200", LineModel::Ftdi(19200), 200,
                  {{16000000, 27}, {32000000, 28}}},
        // A 1 ms tick ships each byte at the tick after it, and skips the
        // tick (8 ms) that nothing crossed before.
        ExactCase{"Ftdi9600Tick1ms", LineModel::Ftdi(9600, milliseconds(1)), 200,
                  {{2000000, 1}, {3000000, 1}, {4000000, 1}, {5000000, 1}, {6000000, 1},
                   {7000000, 1}, {9000000, 1}}},
        // 62-byte packets as soon as full (62 x 95.49 us = 5.92 ms); at the
        // 16 ms tick the 43 bytes gathered since; then full again.
        ExactCase{"Ftdi115200", LineModel::Ftdi(115200), 300,
                  {{5920138, 62}, {11840277, 62}, {16000000, 43}, {21866319, 62}}},
        ExactCase{"BytePaced600", LineModel::BytePaced(600), 20,
                  {{18333333, 1}, {36666666, 1}, {55000000, 1}}},
        // 10.47 characters a millisecond.
        ExactCase{"CdcAcm115200", LineModel::CdcAcm(115200), 300,
                  {{1000000, 10}, {2000000, 10}, {3000000, 11}}},
        // 181.8 characters a millisecond: 64 a period, the rest waits.
        ExactCase{"CdcAcm2000000", LineModel::CdcAcm(2000000), 1000,
                  {{1000000, 64}, {2000000, 64}, {3000000, 64}, {4000000, 64}}},
        // A frame in one write when its last byte has crossed (20 x 1.1458 ms).
        ExactCase{"Whole9600", LineModel::Whole(9600), 20, {{22916666, 20}, {45833333, 20}}},
        // A packet when 32 bytes have crossed (32 x 1.1458 ms), none sooner.
        ExactCase{"FullPacket32At9600", LineModel::FullPacket(9600, 32), 200,
                  {{36666666, 32}, {73333333, 32}, {110000000, 32}}},
        // 64 x 0.2865 ms.
        ExactCase{"FullPacket64At38400", LineModel::FullPacket(38400, 64), 300,
                  {{18333333, 64}, {36666666, 64}}}),
    [](const ::testing::TestParamInfo<ExactCase>& param) { return param.param.name; });

// Every chunk of every model, on streams with gaps, stalls and cuts, against
// the model's rule.
struct RuleCase {
    const char* name;
    LineModel line;
    StreamOptions stream;
};

class ScheduleRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ScheduleRules, EveryChunkKeepsTheModelsRule) {
    const RuleCase& c = GetParam();
    const DeviceStream s = BuildStream(c.stream);
    const Schedule plan = ScheduleFor(c.line, s);
    const int64_t period = c.line.period.count();
    Bytes all;
    std::vector<size_t> pieceEnds;  // Whole: where a frame or a pause begins
    for (const SentFrame& f : s.frames) pieceEnds.push_back(f.offset);
    for (const Pause& p : s.pauses) pieceEnds.push_back(p.at);
    for (const Stray& r : s.strays) pieceEnds.push_back(r.at);
    pieceEnds.push_back(s.bytes.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        const Chunk& k = plan[i];
        SCOPED_TRACE("chunk " + std::to_string(i) + " at " + std::to_string(k.at.count()));
        ASSERT_FALSE(k.bytes.empty());
        ASSERT_EQ(k.offset, all.size());
        all.insert(all.end(), k.bytes.begin(), k.bytes.end());
        if (i > 0) {
            EXPECT_GE(k.at, plan[i - 1].at);
        }
        const size_t last = k.offset + k.bytes.size() - 1;
        const int64_t lastArrived = ReferenceArrival(c.line, s, last);
        const int64_t firstArrived = ReferenceArrival(c.line, s, k.offset);
        const bool nextCrossed =
            last + 1 < s.bytes.size() && ReferenceArrival(c.line, s, last + 1) <= k.at.count();
        // Nothing reaches the host before it has crossed the line.
        EXPECT_LE(lastArrived, k.at.count());
        switch (c.line.kind) {
        case LineModel::Kind::Ftdi:
            ASSERT_LE(k.bytes.size(), 62u);
            if (k.at.count() % period != 0) {
                // Off the tick only a full packet, when its last byte came.
                EXPECT_EQ(k.bytes.size(), 62u);
                EXPECT_EQ(k.at.count(), lastArrived);
            } else {
                // At a tick all that gathered since the tick before.
                EXPECT_GT(firstArrived, k.at.count() - period);
                EXPECT_TRUE(!nextCrossed || k.bytes.size() == 62u);
            }
            break;
        case LineModel::Kind::BytePaced:
            EXPECT_EQ(k.bytes.size(), 1u);
            EXPECT_EQ(k.at.count(), firstArrived);
            break;
        case LineModel::Kind::CdcAcm:
            ASSERT_LE(k.bytes.size(), 64u);
            EXPECT_EQ(k.at.count() % period, 0);
            if (i > 0) {
                EXPECT_GT(k.at, plan[i - 1].at);
            }
            EXPECT_TRUE(!nextCrossed || k.bytes.size() == 64u);
            break;
        case LineModel::Kind::FullPacket: {
            ASSERT_LE(k.bytes.size(), c.line.packetBytes);
            // Within a packet no byte waited the idle flush for the next.
            for (size_t b = k.offset + 1; b <= last; ++b) {
                EXPECT_LE(ReferenceArrival(c.line, s, b),
                          ReferenceArrival(c.line, s, b - 1) + period);
            }
            if (k.bytes.size() == c.line.packetBytes) {
                EXPECT_EQ(k.at.count(), lastArrived);
            } else {
                // Short: the flush, with nothing crossing before it.
                EXPECT_EQ(k.at.count(), lastArrived + period);
                EXPECT_FALSE(nextCrossed);
            }
            break;
        }
        case LineModel::Kind::Whole:
            EXPECT_EQ(k.at.count(), lastArrived);
            EXPECT_NE(std::find(pieceEnds.begin(), pieceEnds.end(), last + 1), pieceEnds.end());
            EXPECT_FALSE(std::any_of(pieceEnds.begin(), pieceEnds.end(),
                                     [&](size_t e) { return e > k.offset && e <= last; }));
            break;
        }
    }
    EXPECT_EQ(all, s.bytes);
}

// Fixes the lengths at 12 to 300 bytes, so that frames both shorter and longer than one USB packet
// occur.
StreamOptions Rough(size_t frames, size_t cutEvery, size_t pauseEvery, milliseconds pause,
                    milliseconds gap) {
    return With(Frames(frames, 12, 300), cutEvery, pauseEvery, pause, gap);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ScheduleRules,
    ::testing::Values(
        RuleCase{"Ftdi9600", LineModel::Ftdi(9600), Rough(40, 7, 3, milliseconds(50), {})},
        RuleCase{"Ftdi9600Tick10ms", LineModel::Ftdi(9600, milliseconds(10)),
                 Rough(40, 0, 5, milliseconds(12), milliseconds(3))},
        RuleCase{"Ftdi115200", LineModel::Ftdi(115200), Rough(80, 9, 4, milliseconds(20), {})},
        RuleCase{"Ftdi921600", LineModel::Ftdi(921600), Rough(80, 0, 0, {}, milliseconds(1))},
        RuleCase{"BytePaced300", LineModel::BytePaced(300), Rough(5, 2, 2, milliseconds(100), {})},
        RuleCase{"BytePaced9600", LineModel::BytePaced(9600),
                 Rough(40, 30, 6, milliseconds(30), milliseconds(2))},
        RuleCase{"CdcAcm115200", LineModel::CdcAcm(115200), Rough(60, 8, 3, milliseconds(7), {})},
        RuleCase{"CdcAcm2000000", LineModel::CdcAcm(2000000), Rough(200, 0, 0, {}, {})},
        RuleCase{"Whole9600", LineModel::Whole(9600),
                 Rough(30, 4, 3, milliseconds(20), milliseconds(30))},
        RuleCase{"Whole9600Strays", LineModel::Whole(9600),
                 Rough(30, 4, 3, milliseconds(20), milliseconds(3)).Strays(30, 1, 40)},
        RuleCase{"FullPacket32At9600", LineModel::FullPacket(9600, 32),
                 Rough(40, 7, 3, milliseconds(50), {})},
        // Stalls either side of the 4 ms flush: 2 ms ones hold the packet.
        RuleCase{"FullPacket32At9600ShortStalls", LineModel::FullPacket(9600, 32),
                 Rough(40, 0, 2, milliseconds(2), milliseconds(5))},
        RuleCase{"FullPacket64At38400", LineModel::FullPacket(38400, 64),
                 Rough(80, 9, 4, milliseconds(20), {})},
        // Bytes slower than the flush: each alone.
        RuleCase{"FullPacket32At1200", LineModel::FullPacket(1200, 32, milliseconds(4)),
                 Rough(5, 0, 0, {}, {})}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return param.param.name; });

// A stall inside a frame is a quiet stretch on the host's side too: no
// chunk between the bytes either side of it for the stall less one period.
// Stalls of 100 ms, and of 200 to 1000 ms (each its own length).
TEST(ScheduleStall, LeavesTheHostQuietForThePause) {
    for (const StreamOptions& o :
         {Rough(12, 0, 3, milliseconds(100), {}),
          Rough(12, 0, 3, {}, {}).Stalls(3, milliseconds(200), milliseconds(1000))}) {
        const DeviceStream s = BuildStream(o);
        for (const LineModel& line :
             {LineModel::Ftdi(9600), LineModel::BytePaced(9600), LineModel::CdcAcm(9600),
              LineModel::Whole(9600), LineModel::FullPacket(9600, 32)}) {
            SCOPED_TRACE(line.Name());
            const Schedule plan = ScheduleFor(line, s);
            size_t stalls = 0;
            for (const Pause& p : s.pauses) {
                EXPECT_GE(p.length, o.pause);
                EXPECT_LE(p.length, std::max(o.pause, o.pauseMax));
                const Chunk& before = plan[ChunkHolding(plan, p.at - 1)];
                const Chunk& after = plan[ChunkHolding(plan, p.at)];
                ASSERT_LT(before.offset, after.offset);
                EXPECT_GE(after.at - before.at, p.length - line.period);
                ++stalls;
            }
            EXPECT_EQ(stalls, 4u);
        }
    }
}

// Each stall of a range picks its own length, over the whole range.
TEST(ScheduleStall, LongStallsSpreadOverTheirRange) {
    const DeviceStream s =
        BuildStream(Rough(120, 0, 2, {}, {}).Stalls(2, milliseconds(200), milliseconds(1000)));
    ASSERT_EQ(s.pauses.size(), 60u);
    nanoseconds least = milliseconds(1000), most{0};
    for (const Pause& p : s.pauses) {
        least = std::min(least, p.length);
        most = std::max(most, p.length);
    }
    EXPECT_GE(least, milliseconds(200));
    EXPECT_LT(least, milliseconds(350));
    EXPECT_GT(most, milliseconds(850));
    EXPECT_LE(most, milliseconds(1000));
    EXPECT_THROW(BuildStream(Rough(5, 0, 0, {}, {}).Stalls(2, milliseconds(20), milliseconds(10))),
                 std::invalid_argument);
}

// A packet short of full goes when no byte has crossed for the flush since
// its last one, and only then; the wait for the next byte is the stall and
// that byte's own time (1.15 ms at 9600, 0.29 ms at 38400).
struct FlushCase {
    const char* name;
    LineModel line;
    milliseconds stall;
    bool flushed;  // the bytes before the stall go on their own
};

class FullPacketFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FullPacketFlush, ShipsWhatGatheredOnlyAfterTheIdleFlush) {
    const FlushCase& c = GetParam();
    const DeviceStream s = BuildStream(Rough(6, 0, 2, c.stall, {}));
    const Schedule plan = ScheduleFor(c.line, s);
    ASSERT_EQ(s.pauses.size(), 3u);
    for (const Pause& p : s.pauses) {
        SCOPED_TRACE("stall before byte " + std::to_string(p.at));
        const Chunk& before = plan[ChunkHolding(plan, p.at - 1)];
        const bool endsThere = before.offset + before.bytes.size() == p.at;
        const bool full = before.bytes.size() == c.line.packetBytes;
        if (c.flushed) {
            ASSERT_TRUE(endsThere);
            if (!full) {
                EXPECT_EQ(before.at, ArrivalOf(c.line, s, p.at - 1) + c.line.period);
            }
        } else if (endsThere) {
            EXPECT_TRUE(full);  // a packet that happened to fill just there
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, FullPacketFlush,
    ::testing::Values(FlushCase{"Stall50msAt9600", LineModel::FullPacket(9600, 32),
                                milliseconds(50), true},
                      FlushCase{"Stall5msAt9600", LineModel::FullPacket(9600, 32),
                                milliseconds(5), true},
                      FlushCase{"Stall3msAt9600", LineModel::FullPacket(9600, 32),
                                milliseconds(3), true},
                      FlushCase{"Stall2msAt9600", LineModel::FullPacket(9600, 32),
                                milliseconds(2), false},
                      FlushCase{"Stall3msAt38400Flush2ms",
                                LineModel::FullPacket(38400, 64, milliseconds(2)),
                                milliseconds(3), true},
                      FlushCase{"Stall1msAt38400", LineModel::FullPacket(38400, 64),
                                milliseconds(1), false}),
    [](const ::testing::TestParamInfo<FlushCase>& param) { return param.param.name; });

// Jitter delays chunks by at most its bound, keeps their bytes and order,
// and moves them by a seeded amount.
class Jitter : public ::testing::TestWithParam<LineModel> {};

TEST_P(Jitter, DelaysEachChunkWithinItsBoundInOrder) {
    const LineModel plain = GetParam();
    const nanoseconds most = milliseconds(8);
    const DeviceStream s = BuildStream(Rough(60, 7, 5, milliseconds(30), {}));
    const Schedule base = ScheduleFor(plain, s);
    const Schedule moved = ScheduleFor(plain.Jittered(most, 3), s);
    ASSERT_EQ(moved.size(), base.size());
    nanoseconds largest{0};
    for (size_t i = 0; i < base.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(moved[i].offset, base[i].offset);
        EXPECT_EQ(moved[i].bytes, base[i].bytes);
        EXPECT_GE(moved[i].at, base[i].at);
        EXPECT_LE(moved[i].at, base[i].at + most);
        if (i > 0) {
            EXPECT_GE(moved[i].at, moved[i - 1].at);
        }
        largest = std::max(largest, moved[i].at - base[i].at);
    }
    // Over some hundred chunks the delays reach near the bound.
    EXPECT_GT(largest, most * 3 / 4);
    const Schedule again = ScheduleFor(plain.Jittered(most, 3), s);
    const Schedule other = ScheduleFor(plain.Jittered(most, 4), s);
    bool same = true, differs = false;
    for (size_t i = 0; i < base.size(); ++i) {
        same = same && again[i].at == moved[i].at;
        differs = differs || other[i].at != moved[i].at;
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(differs);
    EXPECT_NE(plain.Jittered(most).Name().find("0-8 ms jitter"), std::string::npos);
    EXPECT_EQ(plain.Name().find("jitter"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Models, Jitter,
                         ::testing::Values(LineModel::Ftdi(9600), LineModel::FullPacket(9600, 32),
                                           LineModel::FullPacket(38400, 64)),
                         [](const ::testing::TestParamInfo<LineModel>& param) {
                             return std::to_string(param.index);
                         });

TEST(ScheduleArrival, FollowsTheCharacterSize) {
    const DeviceStream s = BuildStream(Frames(2, 20, 20));
    LineModel eight_n_one = LineModel::BytePaced(9600);
    // Overrides the 11 bits a character that the models otherwise use; index 9 is the tenth byte,
    // so ten character times are expected.
    eight_n_one.bitsPerChar = 10;
    EXPECT_EQ(ArrivalOf(eight_n_one, s, 9).count(), 10416666);  // 10 x 10 / 9600 s
    EXPECT_EQ(ArrivalOf(LineModel::BytePaced(9600), s, 9).count(), 11458333);
    EXPECT_EQ(LineModel::Ftdi(9600).CharTime().count(), 1145833);
    // A rate of zero has no character time, so it must be refused before anything is divided by
    // it.
    EXPECT_THROW(ScheduleFor(LineModel::BytePaced(0), s), std::invalid_argument);
}

// ------------------------------------------------- what the options alter

// The frame line_frames.h builds for a sent frame, before any option.
Bytes Plain(const DeviceStream& s, const SentFrame& f) {
    return LineFrame(f.fullLength, f.seq, s.seed);
}

// Frames and strays tile the stream in order: a run of strays ends where a
// frame begins.
void ExpectTiled(const DeviceStream& s) {
    size_t offset = 0, stray = 0;
    for (const SentFrame& f : s.frames) {
        if (stray < s.strays.size() && s.strays[stray].at == offset) {
            offset += s.strays[stray++].length;
        }
        EXPECT_EQ(f.offset, offset) << "frame " << f.seq;
        offset += f.length;
    }
    EXPECT_EQ(stray, s.strays.size());
    EXPECT_EQ(offset, s.bytes.size());
}

struct StrayCase {
    const char* name;
    double percent;
    size_t min, max;
};

class Strays : public ::testing::TestWithParam<StrayCase> {};

TEST_P(Strays, AreNeverAStartByteAndLieBetweenWholeFrames) {
    const StrayCase& c = GetParam();
    StreamOptions o = Frames(1000, 12, 100).Strays(c.percent, c.min, c.max);
    o.gap = milliseconds(2);
    o.cutEvery = 9;
    const DeviceStream s = BuildStream(o);
    ExpectTiled(s);
    size_t shortest = c.max, longest = 0;
    for (const Stray& r : s.strays) {
        SCOPED_TRACE("strays at " + std::to_string(r.at));
        ASSERT_GE(r.length, c.min);
        ASSERT_LE(r.length, c.max);
        shortest = std::min(shortest, r.length);
        longest = std::max(longest, r.length);
        for (size_t k = r.at; k < r.at + r.length; ++k) ASSERT_NE(s.bytes[k], kLineStart);
        // The quiet gap comes before the strays, not between them and the frame.
        EXPECT_NE(std::find_if(s.pauses.begin(), s.pauses.end(),
                               [&](const Pause& p) { return p.at == r.at; }),
                  s.pauses.end());
    }
    EXPECT_EQ(shortest, c.min);
    EXPECT_EQ(longest, c.max);
    // The share asked for, within a few points (1000 frames).
    const double share = 100.0 * static_cast<double>(s.strays.size()) / 999;
    EXPECT_NEAR(share, c.percent, 4.5);
    // The frames are as line_frames.h builds them.
    for (const SentFrame& f : s.frames) {
        const Bytes plain = Plain(s, f);
        ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(f.length),
                               s.bytes.begin() + static_cast<long>(f.offset)));
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, Strays,
                         ::testing::Values(StrayCase{"OneByteBefore5Percent", 5, 1, 1},
                                           StrayCase{"Bursts1To40Before30Percent", 30, 1, 40}),
                         [](const ::testing::TestParamInfo<StrayCase>& param) {
                             return param.param.name;
                         });

TEST(StartBytes, MakeTheShareAskedOfTheBodyFromByte10) {
    const DeviceStream s = BuildStream(Frames(400, 12, 300).StartBytes(5));
    ExpectTiled(s);
    size_t body = 0, forced = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const SentFrame& f = s.frames[i];
        const Bytes plain = Plain(s, f);
        const Bytes sent = s.FrameBytes(i);
        ASSERT_EQ(sent.size(), plain.size());
        // The start byte, the sequence number and the length field intact.
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 10, plain.begin()));
        EXPECT_EQ(LineFrameNumber(sent.data()), f.seq);
        for (size_t k = 10; k < sent.size(); ++k) {
            ++body;
            if (sent[k] != plain[k]) {
                ASSERT_EQ(sent[k], kLineStart) << "frame " << f.seq << " byte " << k;
                ++forced;
            }
        }
    }
    // About 5% of some 60,000 body bytes (less the few that were 0x7E already).
    EXPECT_NEAR(100.0 * static_cast<double>(forced) / static_cast<double>(body), 5.0, 0.5);
}

// Checksummed frames pass the library's checks, whatever else the stream's
// options did to their bodies, and a changed byte fails them.
struct ChecksumCase {
    const char* name;
    StreamOptions options;
};

class Checksums : public ::testing::TestWithParam<ChecksumCase> {};

bool LibraryPasses(FrameCheck check, Bytes frame) {
    const int length = static_cast<int>(frame.size());
    return check == FrameCheck::Vamo ? QelUart_CheckVamo(frame.data(), length - 12) == 1
                                     : QelUart_CheckLesk(frame.data(), length) == 1;
}

TEST_P(Checksums, PassTheLibrarysCheck) {
    const StreamOptions& o = GetParam().options;
    const DeviceStream s = BuildStream(o);
    size_t checked = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        if (!s.frames[i].Whole()) continue;
        SCOPED_TRACE("frame " + std::to_string(s.frames[i].seq));
        Bytes frame = s.FrameBytes(i);
        ASSERT_TRUE(LibraryPasses(o.checksum, frame));
        // The length field and the number stay the frame's.
        EXPECT_EQ(LineFrameNumber(frame.data()), s.frames[i].seq);
        EXPECT_EQ((size_t{frame[8]} << 8) | frame[9], frame.size());
        // A byte the checksum covers, changed: the check fails.
        // (A Lesk frame of 19 bytes covers none: its checksum byte then.)
        const size_t covered = o.checksum == FrameCheck::Vamo ? frame.size() - 1
                               : frame.size() > 19            ? 13
                                                              : 18;
        frame[covered] ^= 0x10;
        EXPECT_FALSE(LibraryPasses(o.checksum, frame));
        ++checked;
    }
    EXPECT_GT(checked, s.frames.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Checksums,
    ::testing::Values(
        ChecksumCase{"Vamo", Frames(200, 12, 1024).Checked(FrameCheck::Vamo)},
        ChecksumCase{"Lesk", Frames(200, 19, 1024).Checked(FrameCheck::Lesk)},
        ChecksumCase{"VamoStartBytesCarriedCuts",
                     [] {
                         StreamOptions o =
                             Frames(200, 12, 300).StartBytes(5).Carrying(3).Checked(
                                 FrameCheck::Vamo);
                         o.cutEvery = 7;
                         return o;
                     }()},
        ChecksumCase{"LeskStartBytesCarried",
                     Frames(200, 19, 300).StartBytes(5).Carrying(2).Checked(FrameCheck::Lesk)},
        ChecksumCase{"VamoOddLengthsStrays",
                     Frames(200, 13, 13).Strays(30, 1, 40).Checked(FrameCheck::Vamo)}),
    [](const ::testing::TestParamInfo<ChecksumCase>& param) { return param.param.name; });

TEST(Checksums, LeskNeedsFramesOf19Bytes) {
    EXPECT_THROW(BuildStream(Frames(5, 18, 40).Checked(FrameCheck::Lesk)), std::invalid_argument);
}

// Frames k-1, 2k-1, ... long enough carry a whole frame in their body; when
// such a frame stalls, it stalls just before the frame it carries.
TEST(Carried, FramesCarryAWholeFrameAndStallBeforeIt) {
    const StreamOptions o = Frames(300, 12, 200).Carrying(3).Stalls(3, milliseconds(60),
                                                                     milliseconds(200));
    const DeviceStream s = BuildStream(o);
    ExpectTiled(s);
    size_t carriers = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const SentFrame& f = s.frames[i];
        const Bytes sent = s.FrameBytes(i);
        SCOPED_TRACE("frame " + std::to_string(f.seq));
        EXPECT_EQ(LineFrameSeq(sent, s.seed) == f.seq, (i + 1) % 3 != 0 || f.length < 26);
        // The carried frame: from a start byte at 12 or later, numbered
        // apart from the stream's frames, intact.
        size_t found = 0;
        for (size_t at = 12; at + kLineFrameMin <= sent.size(); ++at) {
            const size_t length = (size_t{sent[at + 8]} << 8) | sent[at + 9];
            if (sent[at] != kLineStart || length < kLineFrameMin || at + length > sent.size()) {
                continue;
            }
            if (LineFrameSeq(sent.data() + at, length, s.seed) ==
                0xC0000000ll + static_cast<long long>(i)) {
                found = at;
                break;
            }
        }
        if ((i + 1) % 3 != 0 || f.length < 26) {
            EXPECT_EQ(found, 0u);
            continue;
        }
        ASSERT_GT(found, 0u);
        EXPECT_EQ(Head(sent, found), Head(Plain(s, f), found));
        const auto stall = std::find_if(s.pauses.begin(), s.pauses.end(), [&](const Pause& p) {
            return p.at > f.offset && p.at < f.offset + f.length;
        });
        ASSERT_NE(stall, s.pauses.end());
        EXPECT_EQ(stall->at, f.offset + found);
        ++carriers;
    }
    EXPECT_GT(carriers, 80u);
}

// Noise damages exactly the frames whose bytes it changed, and the stream's
// record of frames stays that of its bytes.
struct NoiseCase {
    const char* name;
    double flip, drop, insert;
    double damagedLeast, damagedMost;  // the share of frames, 0..1
};

class Noise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(Noise, MarksExactlyTheTouchedFrames) {
    const NoiseCase& c = GetParam();
    StreamOptions clean = Frames(500, 12, 300).StartBytes(2).Checked(FrameCheck::Vamo);
    clean.cutEvery = 11;
    clean.pauseEvery = 4;
    clean.pause = milliseconds(10);
    const DeviceStream before = BuildStream(clean);
    const DeviceStream s = BuildStream(clean.Noisy(c.flip, c.drop, c.insert));
    ASSERT_EQ(s.frames.size(), before.frames.size());
    ExpectTiled(s);
    size_t damaged = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const SentFrame& f = s.frames[i];
        SCOPED_TRACE("frame " + std::to_string(f.seq));
        const Bytes was = before.FrameBytes(i);
        const Bytes sent = s.FrameBytes(i);
        EXPECT_EQ(f.damaged, sent != was);
        EXPECT_EQ(f.cut, before.frames[i].cut);
        EXPECT_EQ(f.Whole(), !f.cut && !f.damaged);
        if (c.drop == 0 && c.insert == 0) {
            EXPECT_EQ(sent.size(), was.size());
        }
        if (c.insert == 0) {
            EXPECT_LE(sent.size(), was.size());
        }
        if (c.drop == 0) {
            EXPECT_GE(sent.size(), was.size());
        }
        damaged += f.damaged;
    }
    EXPECT_EQ(s.DamagedFrames(), damaged);
    const double share = static_cast<double>(damaged) / static_cast<double>(s.frames.size());
    EXPECT_GE(share, c.damagedLeast);
    EXPECT_LE(share, c.damagedMost);
    // Stalls stay inside their frames.
    for (const Pause& p : s.pauses) {
        const size_t at = p.at;
        const auto f = std::find_if(s.frames.begin(), s.frames.end(), [&](const SentFrame& x) {
            return at > x.offset && at < x.offset + x.length;
        });
        EXPECT_NE(f, s.frames.end()) << "stall at " << at;
    }
    // The same seed, the same noise.
    EXPECT_EQ(BuildStream(clean.Noisy(c.flip, c.drop, c.insert)).bytes, s.bytes);
}

// Frames of 12 to 300 bytes: at 1e-3 a kind of noise touches about 14% of
// them, at 1e-2 about 70%; all three kinds together about 35% and 91%.
INSTANTIATE_TEST_SUITE_P(
    Rates, Noise,
    ::testing::Values(NoiseCase{"Flips1e3", 1e-3, 0, 0, 0.08, 0.22},
                      NoiseCase{"Drops1e2", 0, 1e-2, 0, 0.60, 0.80},
                      NoiseCase{"Inserts1e3", 0, 0, 1e-3, 0.08, 0.22},
                      NoiseCase{"All1e3", 1e-3, 1e-3, 1e-3, 0.28, 0.46},
                      NoiseCase{"All1e2", 1e-2, 1e-2, 1e-2, 0.85, 0.97},
                      NoiseCase{"None", 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<NoiseCase>& param) { return param.param.name; });

// ------------------------------------------------------------------ checker

// What a host might hand back from a stream of 12 frames, frames 3, 7 and 11
// (every 4th) cut.
struct CheckCase {
    const char* name;
    // Builds the received frames from the stream's whole frames (in order).
    std::vector<Bytes> (*received)(const DeviceStream&, const std::vector<Bytes>& whole);
    // The expected counts, in the order in which the table below lists them.
    size_t delivered, lost, invented, duplicates, outOfOrder, longestLoss;
};

// The indices refer to the list as passed in, so dropping one does not shift the others.
std::vector<Bytes> Without(std::vector<Bytes> frames, std::initializer_list<size_t> drop) {
    std::vector<Bytes> kept;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) kept.push_back(frames[i]);
    }
    return kept;
}

class Checker : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checker, CountsWhatTheHostGotWrong) {
    const CheckCase& c = GetParam();
    StreamOptions o = Frames(12, 12, 300);
    o.cutEvery = 4;
    const DeviceStream s = BuildStream(o);
    std::vector<Bytes> whole;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        if (!s.frames[i].cut) whole.push_back(s.FrameBytes(i));
    }
    ASSERT_EQ(whole.size(), 9u);
    const StreamCheck r = Check(s, c.received(s, whole));
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.sentWhole, 9u);
    EXPECT_EQ(r.cuts, 3u);
    EXPECT_EQ(r.delivered, c.delivered);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_EQ(r.lostSeqs.size(), c.lost);
    EXPECT_EQ(r.invented, c.invented);
    EXPECT_EQ(r.duplicates, c.duplicates);
    EXPECT_EQ(r.outOfOrder, c.outOfOrder);
    EXPECT_EQ(r.longestLoss, c.longestLoss);
    EXPECT_DOUBLE_EQ(r.lostPerCut, static_cast<double>(c.lost) / 3);
    EXPECT_EQ(r.Clean(), c.lost + c.invented + c.duplicates + c.outOfOrder == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Received, Checker,
    ::testing::Values(
        CheckCase{"AllWhole", [](const DeviceStream&, const std::vector<Bytes>& w) { return w; },
                  9, 0, 0, 0, 0, 0},
        CheckCase{"OneLost",
                  [](const DeviceStream&, const std::vector<Bytes>& w) { return Without(w, {4}); },
                  8, 1, 0, 0, 0, 1},
        // Whole frames 2 and 3 (sequence numbers 2 and 4) either side of cut
        // frame 3: one loss of two in a row.
        CheckCase{"TwoLostAcrossACut",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      return Without(w, {2, 3});
                  },
                  7, 2, 0, 0, 0, 2},
        CheckCase{"ThreeLostApart",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      return Without(w, {0, 4, 8});
                  },
                  6, 3, 0, 0, 0, 1},
        CheckCase{"Duplicate",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      r.insert(r.begin() + 3, w[2]);
                      return r;
                  },
                  9, 0, 0, 1, 0, 0},
        CheckCase{"Swapped",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      std::swap(r[5], r[6]);
                      return r;
                  },
                  9, 0, 0, 0, 1, 0},
        CheckCase{"CutHeadDelivered",
                  [](const DeviceStream& s, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      r.insert(r.begin() + 3, s.FrameBytes(3));
                      return r;
                  },
                  9, 0, 1, 0, 0, 0},
        // A cut frame joined to the frame behind it, at that frame's length:
        // invented, and the real frame is lost.
        CheckCase{"CutJoinedToTheNext",
                  [](const DeviceStream& s, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = Without(w, {3});
                      Bytes joined = Cat({s.FrameBytes(3), s.FrameBytes(4)});
                      joined.resize(s.frames[4].length);
                      r.insert(r.begin() + 3, joined);
                      return r;
                  },
                  8, 1, 1, 0, 0, 1},
        CheckCase{"OneByteChanged",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      r[1][11] ^= 0x01;
                      return r;
                  },
                  8, 1, 1, 0, 0, 1},
        CheckCase{"ShortAndEmpty",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      r.push_back(Bytes{0x7E, 0x00, 0x00});
                      r.push_back(Bytes{});
                      return r;
                  },
                  9, 0, 2, 0, 0, 0},
        CheckCase{"Nothing",
                  [](const DeviceStream&, const std::vector<Bytes>&) {
                      return std::vector<Bytes>{};
                  },
                  0, 9, 0, 0, 0, 9}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

// The checker on frames whose bodies the options altered: it compares what
// a host received with the stream's own bytes of each frame.
// The counts a case expects, by what they are of the stream.
enum class Of { None, Whole, Damaged, Carriers, WholeLessCarriers };

struct AlteredCase {
    const char* name;
    // The received frames, from the stream.
    std::vector<Bytes> (*received)(const DeviceStream&);
    Of delivered, lost, invented;
};

class CheckerOnAlteredBodies : public ::testing::TestWithParam<AlteredCase> {};

// 40 frames: start bytes and a Vamo checksum in all, every 4th carrying a
// frame, every 10th cut, noise on some.
DeviceStream Altered() {
    StreamOptions o = Frames(40, 30, 200).StartBytes(5).Carrying(4).Checked(FrameCheck::Vamo)
                          .Noisy(0, 0, 2e-3);
    o.cutEvery = 10;
    return BuildStream(o);
}

TEST(CheckerOnAlteredBodies, TheStreamHasWhatTheCasesNeed) {
    const DeviceStream s = Altered();
    EXPECT_EQ(s.CutFrames(), 4u);
    // Noise on some frames that were not cut.
    size_t damagedWhole = 0;
    for (const SentFrame& f : s.frames) damagedWhole += f.damaged && !f.cut;
    EXPECT_GE(damagedWhole, 2u);
    EXPECT_LE(damagedWhole, 20u);
}

TEST_P(CheckerOnAlteredBodies, ComparesWithTheStreamsBytes) {
    const AlteredCase& c = GetParam();
    const DeviceStream s = Altered();
    const StreamCheck r = Check(s, c.received(s));
    SCOPED_TRACE(r.Describe());
    size_t damaged = 0;
    for (const SentFrame& f : s.frames) damaged += f.damaged && !f.cut;
    EXPECT_EQ(r.cuts, 4u);
    EXPECT_EQ(r.damaged, damaged);
    EXPECT_EQ(r.sentWhole, s.WholeFrames());
    EXPECT_EQ(r.sentWhole + r.cuts + r.damaged, s.frames.size());
    size_t carriers = 0;  // whole frames that carry one (every 4th)
    for (size_t i = 3; i < s.frames.size(); i += 4) carriers += s.frames[i].Whole();
    ASSERT_GT(carriers, 4u);
    const auto count = [&](Of of) -> size_t {
        switch (of) {
        case Of::None: return 0;
        case Of::Whole: return s.WholeFrames();
        case Of::Damaged: return damaged;
        case Of::Carriers: return carriers;
        case Of::WholeLessCarriers: return s.WholeFrames() - carriers;
        }
        return 0;
    };
    EXPECT_EQ(r.delivered, count(c.delivered));
    EXPECT_EQ(r.lost, count(c.lost));
    EXPECT_EQ(r.invented, count(c.invented));
}

std::vector<Bytes> EachFrame(const DeviceStream& s, bool (*keep)(const SentFrame&)) {
    std::vector<Bytes> r;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        if (keep(s.frames[i])) r.push_back(s.FrameBytes(i));
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Received, CheckerOnAlteredBodies,
    ::testing::Values(
        AlteredCase{"TheStreamsBytes",
                    [](const DeviceStream& s) {
                        return EachFrame(s, [](const SentFrame& f) { return f.Whole(); });
                    },
                    Of::Whole, Of::None, Of::None},
        // The frames as line_frames.h builds them from their numbers: not
        // what the device sent.
        AlteredCase{"RebuiltFromTheNumbers",
                    [](const DeviceStream& s) {
                        std::vector<Bytes> r;
                        for (const SentFrame& f : s.frames) {
                            if (f.Whole()) r.push_back(LineFrame(f.fullLength, f.seq, s.seed));
                        }
                        return r;
                    },
                    Of::None, Of::Whole, Of::Whole},
        // Damaged frames as the line carried them: invented, and not lost
        // for want of them.
        AlteredCase{"DamagedOnesToo",
                    [](const DeviceStream& s) {
                        return EachFrame(s, [](const SentFrame& f) { return !f.cut; });
                    },
                    Of::Whole, Of::None, Of::Damaged},
        // Each carried frame instead of its carrier.
        AlteredCase{"TheCarriedFrames",
                    [](const DeviceStream& s) {
                        std::vector<Bytes> r;
                        for (size_t i = 0; i < s.frames.size(); ++i) {
                            if (!s.frames[i].Whole()) continue;
                            const Bytes sent = s.FrameBytes(i);
                            if ((i + 1) % 4 != 0) {
                                r.push_back(sent);
                                continue;
                            }
                            // The start byte after byte 12 that begins the
                            // carried frame, by its number.
                            for (size_t at = 12; at + 12 <= sent.size(); ++at) {
                                if (sent[at] == kLineStart &&
                                    LineFrameNumber(&sent[at]) == 0xC0000000u + i) {
                                    const size_t n = (size_t{sent[at + 8]} << 8) | sent[at + 9];
                                    r.push_back(Bytes(sent.begin() + static_cast<long>(at),
                                                      sent.begin() + static_cast<long>(at + n)));
                                    break;
                                }
                            }
                        }
                        return r;
                    },
                    Of::WholeLessCarriers, Of::Carriers, Of::Carriers}),
    [](const ::testing::TestParamInfo<AlteredCase>& param) { return param.param.name; });

// ------------------------------------------------------ length-only framer

// On clean bytes a framer by the length field alone gets every frame,
// whatever the timing: stray bytes that are no 0x7E, start bytes in bodies,
// frames carried inside bodies and long stalls cost it nothing.
struct LengthOnlyCase {
    const char* name;
    LineModel line;
    StreamOptions stream;
};

class LengthOnly : public ::testing::TestWithParam<LengthOnlyCase> {};

TEST_P(LengthOnly, GetsEveryFrameOfACleanStream) {
    const LengthOnlyCase& c = GetParam();
    const DeviceStream s = BuildStream(c.stream);
    const StreamCheck r = Check(s, LengthOnlyFrames(ScheduleFor(c.line, s)));
    SCOPED_TRACE(r.Describe());
    EXPECT_TRUE(r.Clean());
    EXPECT_EQ(r.delivered, s.frames.size());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LengthOnly,
    ::testing::Values(
        LengthOnlyCase{"FullPacket32At9600", LineModel::FullPacket(9600, 32),
                       Frames(200, 12, 300)},
        LengthOnlyCase{"FullPacket32At9600StartBytes", LineModel::FullPacket(9600, 32),
                       Frames(200, 12, 300).StartBytes(5)},
        LengthOnlyCase{"FullPacket64At38400Jitter",
                       LineModel::FullPacket(38400, 64).Jittered(milliseconds(3)),
                       Frames(300, 12, 1024)},
        LengthOnlyCase{"Ftdi9600Jitter", LineModel::Ftdi(9600).Jittered(milliseconds(8)),
                       Frames(200, 12, 300)},
        LengthOnlyCase{"BytePaced115200Strays", LineModel::BytePaced(115200),
                       Frames(300, 12, 300).Strays(30, 1, 40)},
        LengthOnlyCase{"Whole9600OneStray", LineModel::Whole(9600),
                       Frames(300, 12, 300).Strays(5, 1, 1)},
        LengthOnlyCase{"CdcAcm115200CarriedAndStalled", LineModel::CdcAcm(115200),
                       Frames(200, 40, 300).Carrying(5).Stalls(5, milliseconds(60),
                                                               milliseconds(200))},
        LengthOnlyCase{"Ftdi9600LongStallsLesk", LineModel::Ftdi(9600),
                       Frames(60, 19, 300).Checked(FrameCheck::Lesk).Stalls(
                           10, milliseconds(200), milliseconds(1000))}),
    [](const ::testing::TestParamInfo<LengthOnlyCase>& param) { return param.param.name; });

// Once noise has damaged frames, the same framer loses or invents some: the
// checker sees what noise did.
TEST(LengthOnly, LosesOrInventsAfterNoise) {
    const DeviceStream s = BuildStream(Frames(300, 12, 300).Noisy(1e-2, 1e-2, 1e-2));
    const StreamCheck r = Check(s, LengthOnlyFrames(ScheduleFor(LineModel::Ftdi(115200), s)));
    SCOPED_TRACE(r.Describe());
    EXPECT_GT(r.damaged, 0u);
    EXPECT_GT(r.invented + r.lost, 0u);
    EXPECT_LE(r.delivered, r.sentWhole);
}

// ------------------------------------------------------------------- player

// Reads the slave side and notes when each byte came.
class SlaveReader {
public:
    // The thread starts in the constructor body, when all members exist, including got_, which is
    // declared after thread_. If the open fails, poll ignores the negative descriptor and merely
    // times out, so the loop still ends on request and Open() reports the failure.
    explicit SlaveReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        thread_ = std::thread([this] {
            while (!done_.load()) {
                pollfd p{fd_, POLLIN, 0};
                // The 5 ms timeout bounds how long Stop() waits for the thread to notice done_.
                if (poll(&p, 1, 5) <= 0) continue;
                unsigned char buffer[256];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                // Taken after the read, so a byte's time can be late but never early; that keeps
                // checks of the form "not before" valid. A failed read gives a negative n and adds
                // nothing.
                const auto now = std::chrono::steady_clock::now();
                for (ssize_t i = 0; i < n; ++i) got_.push_back({buffer[i], now});
            }
        });
    }
    ~SlaveReader() {
        // The thread must have ended before the descriptor is closed, as it polls and reads it
        // until then.
        Stop();
        if (fd_ >= 0) close(fd_);
    }
    bool Open() const { return fd_ >= 0; }
    // Stops reading; the bytes and when they came.
    std::vector<std::pair<unsigned char, std::chrono::steady_clock::time_point>> Finish() {
        // got_ has no lock: it may be read only once the thread that fills it has been joined.
        Stop();
        return got_;
    }

private:
    // Sets the flag before joining, or the join would not return. The joinable test allows a
    // second call, as when Finish() is followed by the destructor.
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int fd_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<std::pair<unsigned char, std::chrono::steady_clock::time_point>> got_;
};

TEST(Player, WritesEachChunkNoSoonerThanItsTime) {
    PtyPair pty;
    // Declared after the pair, so it is destroyed first and stops reading before the terminal goes
    // away.
    SlaveReader host(pty.SlavePath());
    ASSERT_TRUE(host.Open());
    const DeviceStream s = BuildStream(Frames(3, 20, 20));
    const Schedule plan = ScheduleFor(LineModel::Whole(1000), s);  // a frame each 220 ms
    ASSERT_EQ(plan.size(), 3u);
    // Passed to Play so that player and checks count from the same instant; the times in the plan
    // are offsets from it.
    const auto start = std::chrono::steady_clock::now();
    const PlayResult played = Play(pty.MasterFd(), plan, nullptr, start);
    EXPECT_FALSE(played.stopped);
    ASSERT_EQ(played.chunksWritten, 3u);
    ASSERT_EQ(played.writtenAt.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_GE(played.writtenAt[i], start + plan[i].at);
    // A generous bound: a write goes out within 100 ms of its time.
    EXPECT_LT(played.latest, milliseconds(100));
    // Gives the reader time to fetch the last bytes, since Finish() stops it without emptying the
    // terminal first.
    std::this_thread::sleep_for(milliseconds(50));
    const auto got = host.Finish();
    ASSERT_EQ(got.size(), s.bytes.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, s.bytes[i]) << "byte " << i;
        // Holds each byte to the time of the chunk that carried it, as seen from the host's side
        // and not from the player's own record.
        EXPECT_GE(got[i].second, start + plan[ChunkHolding(plan, i)].at) << "byte " << i;
    }
}

TEST(Player, StopsWhenAsked) {
    PtyPair pty;
    SlaveReader host(pty.SlavePath());
    ASSERT_TRUE(host.Open());
    const DeviceStream s = BuildStream(Frames(3, 20, 20));
    // The first chunk is due only after 20 x 11 / 10 = 22 s, so the stop at 30 ms falls within the
    // wait for it.
    const Schedule plan = ScheduleFor(LineModel::Whole(10), s);  // 22 s a frame
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(30));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const PlayResult played = Play(pty.MasterFd(), plan, &stop, start);
    // Measured before the join, so that it covers Play alone. The 2 s limit is far below 22 s, so
    // it fails if Play sits out its wait.
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks: the thread refers to the local stop flag, and destroying a thread
    // that is still joinable ends the program.
    stopper.join();
    EXPECT_TRUE(played.stopped);
    EXPECT_EQ(played.chunksWritten, 0u);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(host.Finish().empty());
}

TEST(Player, DrainsWhatTheHostWrites) {
    PtyPair pty;
    // Opened directly, because SlaveReader only reads and this test needs to write from the host's
    // side.
    const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const Bytes request(100, 0x55);
    // Written before Play starts, so the request is already waiting on the master side when the
    // player begins.
    ASSERT_EQ(write(slave, request.data(), request.size()), 100);
    const DeviceStream s = BuildStream(Frames(1, 20, 20));
    // The single frame is due after about 22.9 ms, and within that short run the player has to
    // take in and count all 100 bytes.
    const PlayResult played = Play(pty.MasterFd(), ScheduleFor(LineModel::Whole(9600), s));
    EXPECT_EQ(played.hostBytes, 100u);
    // Kept open until Play has returned: on Linux, reading the master can fail once no slave is
    // open.
    close(slave);
}

}  // namespace
