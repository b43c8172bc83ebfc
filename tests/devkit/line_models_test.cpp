// The device models of tools/devkit/line_models.h: streams as asked, the
// adapters' schedules against the line's timing, the checker's verdicts, and
// the player on a real pseudo-terminal.
#include "line_models.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Chunk sizes at a tick are differences of rounded-down totals, so the fraction of a character
// carries over. At 9600 bit/s, 13.96, 27.93 and 41.89 characters have crossed by 16, 32 and 48 ms:
// totals of 13, 27 and 41, hence chunks of 13, 14 and 14. With the 1 ms tick, byte 6 completes at
// 7 ms and the seventh only at 8.02 ms, so it ships at 9 ms.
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
        ExactCase{"Whole9600", LineModel::Whole(9600), 20, {{22916666, 20}, {45833333, 20}}}),
    [](const ::testing::TestParamInfo<ExactCase>& param) { return param.param.name; });

// Every chunk of every model, on streams with gaps, stalls and cuts, against
// the model's rule.
struct RuleCase {
    const char* name;
    LineModel line;
    StreamOptions stream;
};

class ScheduleRules : public ::testing::TestWithParam<RuleCase> {};

// Where ExactSchedule compares a few chunks with fixed numbers, this test holds a whole schedule
// to properties: the chunks join up into the stream without hole or overlap, none comes before its
// bytes have crossed, and each obeys the rule of its adapter kind.
TEST_P(ScheduleRules, EveryChunkKeepsTheModelsRule) {
    const RuleCase& c = GetParam();
    const DeviceStream s = BuildStream(c.stream);
    const Schedule plan = ScheduleFor(c.line, s);
    // Used below only for the two kinds that work in ticks, Ftdi and CdcAcm.
    const int64_t period = c.line.period.count();
    Bytes all;
    std::vector<size_t> pieceEnds;  // Whole: where a frame or a pause begins
    // Each frame start is also the end of the piece before it; the stream's own end has to be
    // added separately. The list need not be sorted, as it is only searched.
    for (const SentFrame& f : s.frames) pieceEnds.push_back(f.offset);
    for (const Pause& p : s.pauses) pieceEnds.push_back(p.at);
    pieceEnds.push_back(s.bytes.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        const Chunk& k = plan[i];
        SCOPED_TRACE("chunk " + std::to_string(i) + " at " + std::to_string(k.at.count()));
        // Must stop the test: with an empty chunk the index of its last byte, computed below,
        // would be wrong or wrap around.
        ASSERT_FALSE(k.bytes.empty());
        // Each chunk starts exactly where the bytes gathered so far end, so a skipped or repeated
        // byte shows at the chunk that caused it.
        ASSERT_EQ(k.offset, all.size());
        all.insert(all.end(), k.bytes.begin(), k.bytes.end());
        if (i > 0) {
            EXPECT_GE(k.at, plan[i - 1].at);
        }
        const size_t last = k.offset + k.bytes.size() - 1;
        const int64_t lastArrived = ReferenceArrival(c.line, s, last);
        const int64_t firstArrived = ReferenceArrival(c.line, s, k.offset);
        // True when a byte behind this chunk had already crossed and was still left out. For the
        // tick-driven kinds only a full packet excuses that.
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
                // At most one packet per period. Bytes can therefore pile up over several periods
                // on a fast line, which is why the age of the first byte is not checked here as it
                // is for Ftdi.
                EXPECT_GT(k.at, plan[i - 1].at);
            }
            EXPECT_TRUE(!nextCrossed || k.bytes.size() == 64u);
            break;
        case LineModel::Kind::Whole:
            EXPECT_EQ(k.at.count(), lastArrived);
            // A chunk must end at a boundary, and the next check allows none within it. A 20-byte
            // frame at offset 0 with a stall at byte 8 thus goes out as bytes 0 to 7 and 8 to 19.
            EXPECT_NE(std::find(pieceEnds.begin(), pieceEnds.end(), last + 1), pieceEnds.end());
            EXPECT_FALSE(std::any_of(pieceEnds.begin(), pieceEnds.end(),
                                     [&](size_t e) { return e > k.offset && e <= last; }));
            break;
        }
    }
    // Catches a schedule that ends early, which the checks on single chunks cannot see.
    EXPECT_EQ(all, s.bytes);
}

// Fixes the lengths at 12 to 300 bytes, so that frames both shorter and longer than one USB packet
// occur.
StreamOptions Rough(size_t frames, size_t cutEvery, size_t pauseEvery, milliseconds pause,
                    milliseconds gap) {
    return With(Frames(frames, 12, 300), cutEvery, pauseEvery, pause, gap);
}

// The rates are chosen on both sides of the packet limits. At 921600 bit/s 62 bytes take about
// 0.74 ms, so full packets go out between the 16 ms ticks, while at 9600 bit/s a tick gathers
// about 14 bytes and no packet fills. CdcAcm at 2000000 bit/s runs without any pause, so its
// backlog keeps growing.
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
                 Rough(30, 4, 3, milliseconds(20), milliseconds(30))}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return param.param.name; });

// A stall inside a frame is a quiet stretch on the host's side too: no
// chunk between the bytes either side of it for the stall less one period.
TEST(ScheduleStall, LeavesTheHostQuietForThePause) {
    const milliseconds pause(100);
    // There are no gaps, so every pause is a stall inside a frame; of 12 frames, numbers 2, 5, 8
    // and 11 have one.
    const DeviceStream s = BuildStream(Rough(12, 0, 3, pause, {}));
    for (const LineModel& line : {LineModel::Ftdi(9600), LineModel::BytePaced(9600),
                                  LineModel::CdcAcm(9600), LineModel::Whole(9600)}) {
        SCOPED_TRACE(line.Name());
        const Schedule plan = ScheduleFor(line, s);
        size_t stalls = 0;
        for (const Pause& p : s.pauses) {
            // A stall lies strictly inside a frame, so p.at is at least 1 and p.at - 1 does not
            // wrap.
            const Chunk& before = plan[ChunkHolding(plan, p.at - 1)];
            const Chunk& after = plan[ChunkHolding(plan, p.at)];
            // The bytes on either side must travel in different chunks; in a shared chunk there
            // would be no quiet time to measure.
            ASSERT_LT(before.offset, after.offset);
            // The byte before the stall may wait up to one period for its tick, which shortens the
            // silence the host sees. With the 16 ms tick at least 84 of the 100 ms remain.
            EXPECT_GE(after.at - before.at, pause - line.period);
            ++stalls;
        }
        EXPECT_EQ(stalls, 4u);
    }
}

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

// Copies what was really sent: for a cut frame that is only its head.
Bytes FrameBytes(const DeviceStream& s, size_t index) {
    const SentFrame& f = s.frames[index];
    return Bytes(s.bytes.begin() + static_cast<long>(f.offset),
                 s.bytes.begin() + static_cast<long>(f.offset + f.length));
}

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
    // Leaving out the cut frames shifts the numbering the cases use: positions 0 to 2 are stream
    // frames 0 to 2, 3 to 5 are frames 4 to 6, and 6 to 8 are frames 8 to 10.
    for (size_t i = 0; i < s.frames.size(); ++i) {
        if (!s.frames[i].cut) whole.push_back(FrameBytes(s, i));
    }
    // Fatal, because the cases index this list up to position 8.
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
    // Cuts alone do not spoil the verdict: a host that delivers all nine whole frames and drops
    // the three heads is clean.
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
                      // The three losses have delivered frames between them, so the longest run
                      // stays at 1 although three are lost.
                      return Without(w, {0, 4, 8});
                  },
                  6, 3, 0, 0, 0, 1},
        CheckCase{"Duplicate",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      // Puts the copy right behind its original, so that it counts as a duplicate
                      // only and not as out of order too.
                      r.insert(r.begin() + 3, w[2]);
                      return r;
                  },
                  9, 0, 0, 1, 0, 0},
        CheckCase{"Swapped",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      // Two frames change places, but only one of them arrives behind a later one,
                      // so the count is 1.
                      std::swap(r[5], r[6]);
                      return r;
                  },
                  9, 0, 0, 0, 1, 0},
        CheckCase{"CutHeadDelivered",
                  [](const DeviceStream& s, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      // Position 3 is where the head went over the line, between frames 2 and 4.
                      // It counts as invented, since a cut frame is not one the host should
                      // deliver.
                      r.insert(r.begin() + 3, FrameBytes(s, 3));
                      return r;
                  },
                  9, 0, 1, 0, 0, 0},
        // A cut frame joined to the frame behind it, at that frame's length:
        // invented, and the real frame is lost.
        CheckCase{"CutJoinedToTheNext",
                  [](const DeviceStream& s, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = Without(w, {3});
                      Bytes joined = Cat({FrameBytes(s, 3), FrameBytes(s, 4)});
                      // The head is at least one byte long, so trimming to frame 4's length pushes
                      // that many bytes off its tail.
                      joined.resize(s.frames[4].length);
                      r.insert(r.begin() + 3, joined);
                      return r;
                  },
                  8, 1, 1, 0, 0, 1},
        CheckCase{"OneByteChanged",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      // The shortest frame has 12 bytes, so index 11 exists whatever length was
                      // drawn. The altered frame no longer matches what was sent: one invented,
                      // one lost.
                      r[1][11] ^= 0x01;
                      return r;
                  },
                  8, 1, 1, 0, 0, 1},
        CheckCase{"ShortAndEmpty",
                  [](const DeviceStream&, const std::vector<Bytes>& w) {
                      std::vector<Bytes> r = w;
                      // Shorter than any frame sent, as is the empty one after it; the checker
                      // must count both as invented and leave the nine delivered frames alone.
                      r.push_back(Bytes{0x7E, 0x00, 0x00});
                      r.push_back(Bytes{});
                      return r;
                  },
                  9, 0, 2, 0, 0, 0},
        CheckCase{"Nothing",
                  [](const DeviceStream&, const std::vector<Bytes>&) {
                      // All nine are missing in one run: the cut frames between them do not break
                      // it.
                      return std::vector<Bytes>{};
                  },
                  0, 9, 0, 0, 0, 9}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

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
