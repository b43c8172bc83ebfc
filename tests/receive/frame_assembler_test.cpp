// The frame assembler as a function: tables of reads (and quiet lines) in,
// the frames, resend requests, counts and held bytes that each leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "qel_uart/qel_uart_ext.h"
#include "receive/frame_assembler.h"
#include "line_frames.h"

namespace {

// One read of the line, or a line that was quiet for the hold, and what it
// must leave behind.
struct Step {
    Bytes chunk;  // empty: the line was quiet
    std::vector<Bytes> frames;  // the frames it completes, in order
    int resends = 0;
    std::optional<Bytes> held = std::nullopt;  // the bytes held afterwards; none: empty
};

struct Case {
    std::string name;
    // Where the assembler starts: in step (as after a quiet line), or
    // searching (as at every start of the port).
    bool inStep;
    std::vector<Step> steps;
};

const Bytes kQuiet = {};

// The assembler's state with what it has done, as the reader drives it: each
// result's rest is examined before the next read.
class Assembler {
public:
    Assembler() : a_(std::make_unique<QelAssemblerState>()) { *a_ = QelAssemblerState{}; }

    // Runs a step; the frames it completes, in order.
    std::vector<Bytes> Run(const Bytes& chunk) {
        read_ = chunk;  // the reader's buffer, valid until the next read
        return Take(read_.empty() ? QelAssembleQuiet(*a_)
                                  : QelAssemble(*a_, read_.data(), static_cast<unsigned>(read_.size())));
    }

    // The frames of a result and of the rest it asks to examine, in order.
    std::vector<Bytes> Take(QelAssembly r) {
        std::vector<Bytes> frames;
        for (;;) {
            Note(r);
            if (r.frame != nullptr) frames.emplace_back(r.frame, r.frame + r.frameLength);
            if (!r.more) break;
            r = QelAssemble(*a_, r.next, r.nextLength);
        }
        return frames;
    }

    std::optional<Bytes> Held() const {
        if (a_->length == 0) return std::nullopt;
        return Bytes(a_->store + a_->start, a_->store + a_->start + a_->length);
    }

    QelAssemblerState& State() { return *a_; }

    int resends = 0;
    unsigned int dropped = 0;
    int givenUp = 0;
    int found = 0;
    int shownFalse = 0;
    int heldThrough = 0;
    int failedCheck = 0;

    // The line has been silent for the settle bound.
    std::vector<Bytes> Settle() { return Take(QelAssembleSettle(*a_)); }

private:
    void Note(const QelAssembly& r) {
        resends += r.resend;
        dropped += r.dropped;
        givenUp += r.givenUp;
        found += r.found;
        shownFalse += r.shownFalse;
        heldThrough += r.heldThrough;
        failedCheck += r.failedCheck;
    }

    std::unique_ptr<QelAssemblerState> a_;
    Bytes read_;
};

// A frame with a 0x7E in its body past byte 9 (random bodies have one in
// about 1 of 256 bytes; the first sequence number from `seq` on that has one
// is taken), and that byte's offset.
std::pair<Bytes, size_t> FrameWithStartByteInBody(size_t length, uint32_t seq) {
    for (;; ++seq) {
        Bytes frame = LineFrame(length, seq);
        for (size_t at : StartBytesInBody(frame)) {
            if (at > 9) return {frame, at};
        }
    }
}

// A frame whose byte behind `at` bytes lies a 0x7E with a length field of 12
// to 1024 that points at a byte other than 0x7E inside the frame: a false
// start that search must reject.
Bytes FrameWithFalseStart(size_t length, uint32_t seq, size_t* at) {
    for (;; ++seq) {
        Bytes frame = LineFrame(length, seq);
        for (size_t p : StartBytesInBody(frame)) {
            if (p + 10 > frame.size()) continue;
            const size_t declared = (size_t{frame[p + 8]} << 8) | frame[p + 9];
            if (declared >= 12 && declared <= 1024 && p + declared < frame.size() &&
                frame[p + declared] != 0x7E) {
                *at = p;
                return frame;
            }
        }
        // Plant one: random bodies pass the length test only about 1 in 65.
        if (length > 40) {
            frame[20] = 0x7E;
            frame[28] = 0x00;
            frame[29] = 0x0C;
            // Its declared end must hold no start byte, or it would be a
            // confirmed start and no false one.
            if (frame[32] == 0x7E) frame[32] = 0x00;
            *at = 20;
            return frame;
        }
    }
}

std::vector<Case> Cases() {
    const Bytes f12 = LineFrame(12, 2);
    const Bytes f20 = LineFrame(20, 1);
    const Bytes f30 = LineFrame(30, 3);
    const Bytes f40 = LineFrame(40, 4);
    const Bytes f176 = LineFrame(176, 6);
    const Bytes f300 = LineFrame(300, 9);
    const Bytes f1024 = LineFrame(1024, 5);
    const Bytes start5 = {0x7E, 0x22, 0x22, 0x22, 0x22};
    const Bytes rest15 = {0x22, 0x22, 0x22, 0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes short11 = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x0B, 9};
    const Bytes declares0 = LineFrameDeclaring(20, 0, 1);
    const Bytes declares10 = LineFrameDeclaring(20, 10, 1);
    const Bytes declares13 = LineFrameDeclaring(12, 13, 2);
    const Bytes declaresFFFF = LineFrameDeclaring(20, 0xFFFF, 1);
    const Bytes declares1100 = LineFrameDeclaring(1024, 1100, 8);
    const Bytes long1100 = LineFrameDeclaring(1100, 1100, 10);
    Bytes swallowing = LineFrame(100, 60);
    swallowing[50] = 0x7E;  // declares 125: 50 + 3 + 40 + 30 + 2, up to f12
    swallowing[58] = 0x00;
    swallowing[59] = 125;

    std::vector<Case> cases = {
        // In step.
        {"a whole frame is found in its read", true, {{f20, {f20}}}},
        {"bytes that cannot begin a frame ask for a resend", true, {{{0x01, 0x02, 0x03}, {}, 1}}},
        {"a split frame is gathered; a quiet line between its parts changes nothing", true,
         {{start5, {}, 0, start5}, {kQuiet, {}, 0, start5}, {rest15, {Cat({start5, rest15})}}}},
        // After a quiet line both readings stay open until the bytes settle
        // them: the held frame goes on, or the new bytes begin a frame.
        {"after a quiet line a frame that contradicts the held bytes waits for its confirmation",
         true,
         {{start5, {}, 0, start5}, {kQuiet, {}, 0, start5}, {f12, {}, 0, f12}, {kQuiet, {f12}}}},
        {"after a quiet line a short read with a start byte keeps both readings", true,
         {{start5, {}, 0, start5},
          {kQuiet, {}, 0, start5},
          {{0x7E, 0x01}, {}, 0, Cat({start5, {0x7E, 0x01}})}}},
        {"without a quiet line a read that begins with a start byte continues the held bytes", true,
         {{start5, {}, 0, start5}, {{0x7E, 0x01}, {}, 0, Cat({start5, {0x7E, 0x01}})}}},
        {"below 12 bytes the length is not read", true, {{short11, {}, 0, short11}}},
        {"the shortest frame", true, {{f12, {f12}}}},
        {"12 bytes declaring 13 are held", true, {{declares13, {}, 0, declares13}}},
        {"a frame of 40 bytes in reads of 3, 17 and 20", true,
         {{Head(f40, 3), {}, 0, Head(f40, 3)},
          {Bytes(f40.begin() + 3, f40.begin() + 20), {}, 0, Head(f40, 20)},
          {Tail(f40, 20), {f40}}}},
        {"three whole frames in one read", true, {{Cat({f20, f12, f30}), {f20, f12, f30}}}},
        {"the start of the next frame behind a frame is held", true,
         {{Cat({f20, {0x7E, 0x01, 0x02, 0x03, 0x04}}), {f20}, 0, Bytes{0x7E, 0x01, 0x02, 0x03, 0x04}}}},
        {"two frames and the start of a third, then its rest", true,
         {{Cat({f20, f12, Head(f40, 25)}), {f20, f12}, 0, Head(f40, 25)}, {Tail(f40, 25), {f40}}}},
        {"the end of a gathered frame and two more in one read", true,
         {{Head(f30, 7), {}, 0, Head(f30, 7)}, {Cat({Tail(f30, 7), f20, f12}), {f30, f20, f12}}}},
        {"a frame of 1024 bytes, whole and split", true,
         {{f1024, {f1024}},
          {Head(f1024, 1000), {}, 0, Head(f1024, 1000)},
          {Tail(f1024, 1000), {f1024}}}},
        {"a read that overfills one frame's worth completes the frame and the next", true,
         {{Head(f1024, 600), {}, 0, Head(f1024, 600)}, {Cat({Tail(f1024, 600), f176}), {f1024, f176}}}},
        {"the start of a frame behind one of 1024 bytes gathered", true,
         {{Head(f1024, 600), {}, 0, Head(f1024, 600)},
          {Cat({Tail(f1024, 600), Head(f176, 100)}), {f1024}, 0, Head(f176, 100)},
          {Tail(f176, 100), {f176}}}},

        // Bytes behind a completed frame that do not begin another: noise,
        // or a frame cut short joined to the next. The frame stands unless a
        // frame the bytes confirm begins inside it.
        {"noise behind a frame is dropped; the frame stands and the frames behind are found", true,
         {{Cat({f20, f12, {0x55, 0x7E, 0x01}, f30, f40}), {f20, f12, f30, f40}}}},
        {"one stray byte between frames in one write costs no frame", true,
         {{Cat({f20, {0x00}, f30, f12}), {f20, f30, f12}}}},
        // A body 0x7E whose length runs over the strays and the frames behind
        // them to a frame's start (strays between those frames, so that no
        // chain of them lands there): the frame behind the strays is
        // confirmed first, so this is no join.
        {"a body start whose length runs over strays and frames is no join", true,
         {{Cat({swallowing, {0x01, 0x02, 0x03}, f40, f30, {0x04, 0x05}, f12, f20}),
           {swallowing, f40, f30, f12, f20}}}},
        {"a cut frame joined to the next one in the same read", true,
         {{Head(f300, 100), {}, 0, Head(f300, 100)},
          // 200 bytes complete the 300 the cut frame declared, inside the
          // frames behind it; the byte behind is no frame start.
          {Cat({f40, f176, f20, f30, f12}), {f40, f176, f20, f30, f12}}}},
        {"a join that ends where a read ends is delivered; the frame it ran into is found inside it",
         true,
         {{Head(f300, 250), {}, 0, Head(f300, 250)},
          // The cut frame declared 300: 50 bytes of the next frame complete it.
          {Head(f176, 50), {Cat({Head(f300, 250), Head(f176, 50)})}},
          {Cat({Tail(f176, 50), f20, f12}), {f176, f20, f12}, 1}}},
        {"a cut frame, a quiet line, then fresh frames that confirm each other", true,
         {{Head(f300, 100), {}, 0, Head(f300, 100)},
          {kQuiet, {}, 0, Head(f300, 100)},
          {Cat({f40, f12}), {f40, f12}}}},
        {"a cut frame, a quiet line, then one fresh frame: it waits for the bytes", true,
         {{Head(f300, 100), {}, 0, Head(f300, 100)},
          {kQuiet, {}, 0, Head(f300, 100)},
          {f40, {}, 0, Cat({Head(f300, 100), f40})},
          // A quiet line at its end shows nothing against a frame in step...
          {kQuiet, {}, 0, Cat({Head(f300, 100), f40})},
          // ... the next frame's start does.
          {f12, {f40, f12}}}},

        // Lengths that no frame of this line has.
        {"a declared length of 0 is no frame; a read behind it that begins no frame asks for a resend",
         true, {{declares0, {}}, {Bytes(6, 0x55), {}, 1}}},
        {"a declared length below 12 is no frame; the next frame is found behind it", true,
         {{declares10, {}}, {Cat({Bytes(7, 0x44), f20, f12}), {f20, f12}, 1}}},
        {"a declared length of FFFF is no frame", true, {{declaresFFFF, {}}}},
        {"a frame declaring more than 1024 bytes, in smaller reads", true,
         {{Head(declares1100, 1000), {}},
          {Bytes(50, 0x33), {}},
          {Bytes(50, 0x33), {}},
          // Bytes past its declared end ask for a resend again.
          {Bytes(50, 0x33), {}, 1}}},
        {"a declared length above 1024 in a stream", true,
         {{Head(long1100, 1024), {}},
          {Cat({Tail(long1100, 1024), f20, f30, Head(f40, 10)}), {f20, f30}, 0, Head(f40, 10)},
          {Tail(f40, 10), {f40}}}},

        // Searching: after a fault, and at a start. A start is taken only
        // when the stream confirms it: a 0x7E at its declared end, or a
        // quiet line right there.
        {"noise, then frames in the same read", true,
         {{Cat({{0x55, 0x01, 0x7E, 0x02}, f20, f30}), {f20, f30}, 1}}},
        {"a read that begins inside a frame, then the frames behind it", true,
         {{Cat({Tail(f300, 123), f20, f12}), {f20, f12}, 1}}},
        {"bytes between frames at the start of a read are strays: the next start byte begins a frame",
         true, {{{0x55}, {}, 1}, {Cat({{0x56, 0x57}, f20}), {f20}, 1}}},
        {"a frame found by search waits for the byte behind it", false,
         {{Cat({{0x55}, f20}), {}, 1, f20}, {f12, {f20, f12}}}},
        {"a frame found by search is confirmed by a quiet line", false,
         {{Cat({{0x55}, f20}), {}, 1, f20}, {kQuiet, {f20}}, {f12, {f12}}}},
        {"a start and its length field over several reads while searching", false,
         {{Cat({{0x01}, Head(f30, 4)}), {}, 1, Head(f30, 4)},
          {Bytes(f30.begin() + 4, f30.begin() + 9), {}, 0, Head(f30, 9)},
          {Tail(f30, 9), {}, 0, f30},
          {Head(f12, 1), {f30}, 0, Head(f12, 1)},
          {Tail(f12, 1), {f12}}}},
        {"at a start a frame alone waits for its confirmation", false,
         {{f20, {}, 0, f20}, {kQuiet, {f20}}, {f30, {f30}}}},
        {"at a start a quiet line first puts the assembler in step", false,
         {{kQuiet, {}}, {f20, {f20}}}},
        {"at a start bytes of a frame under way are dropped", false,
         {{Tail(f176, 50), {}, 1}, {f20, {}, 0, f20}, {f12, {f20, f12}}}},
        {"a start found by search and cut by a quiet line gives way to the next frame", false,
         {{Cat({{0x55}, Head(f40, 30)}), {}, 1, Head(f40, 30)},
          {kQuiet, {}, 0, Head(f40, 30)},
          {f12, {}, 0, f12},
          {kQuiet, {f12}}}},
        {"a start found by search and cut by a quiet line is continued by its rest", false,
         {{Head(f40, 30), {}, 0, Head(f40, 30)},
          {kQuiet, {}, 0, Head(f40, 30)},
          {Tail(f40, 30), {}, 0, f40},
          {f12, {f40, f12}}}},
    };

    // A read that ends just before a 0x7E inside a body: the next read
    // begins with it and continues the frame. The first 0x7E of a few random
    // bodies, and the length field's low byte of a 126-byte frame.
    for (size_t length : {40, 300, 1024}) {
        const auto [frame, at] = FrameWithStartByteInBody(length, 20 + static_cast<uint32_t>(length));
        cases.push_back({"a " + std::to_string(length) + "-byte frame split before its 0x7E at " +
                             std::to_string(at),
                         true, {{Head(frame, at), {}, 0, Head(frame, at)}, {Tail(frame, at), {frame}}}});
    }
    const Bytes f126 = LineFrame(126, 11);  // 126 is 0x007E: byte 9 is a start byte
    cases.push_back({"a frame split before the 0x7E of its length field", true,
                     {{Head(f126, 9), {}, 0, Head(f126, 9)}, {Tail(f126, 9), {f126}}}});

    // A false start inside the bytes search looks at: its declared end holds
    // no 0x7E, so the search goes on and finds the real frame behind it.
    size_t falseAt = 0;
    const Bytes carrier = FrameWithFalseStart(200, 30, &falseAt);
    cases.push_back({"a false start in a body is passed over by search", false,
                     {{Cat({{0x33}, Tail(carrier, falseAt), f20, f12}), {f20, f12}, 1}}});
    return cases;
}

TEST(FrameAssemblerTest, ReadSequences) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Assembler a;
        if (c.inStep) a.Run(kQuiet);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            const int resendsBefore = a.resends;
            EXPECT_EQ(a.Run(step.chunk), step.frames);
            EXPECT_EQ(a.resends - resendsBefore, step.resends);
            EXPECT_EQ(a.Held(), step.held);
        }
    }
}

// What the counters are told: bytes dropped, held bytes given up after the
// settle bound, starts found by search, frames shown false, frames held
// through a silence.
TEST(FrameAssemblerTest, CountsWhatItDrops) {
    const Bytes f20 = LineFrame(20, 1);
    const Bytes f30 = LineFrame(30, 3);
    const Bytes f300 = LineFrame(300, 9);
    {
        SCOPED_TRACE("a frame held in part that the bytes after a quiet line contradict");
        Assembler a;
        a.Run(kQuiet);
        a.Run(Head(f300, 100));
        a.Run(kQuiet);
        EXPECT_EQ(a.Run(Cat({f20, f30})), (std::vector<Bytes>{f20, f30}));
        EXPECT_EQ(a.shownFalse, 1);
        EXPECT_EQ(a.dropped, 100u);
        EXPECT_EQ(a.givenUp, 0);
    }
    {
        SCOPED_TRACE("a frame held through a quiet line and confirmed");
        Assembler a;
        a.Run(kQuiet);
        a.Run(Head(f300, 100));
        a.Run(kQuiet);
        EXPECT_EQ(a.Run(Tail(f300, 100)), std::vector<Bytes>{f300});
        EXPECT_EQ(a.heldThrough, 1);
        EXPECT_EQ(a.dropped, 0u);
    }
    {
        SCOPED_TRACE("the settle bound gives up a frame held in part");
        Assembler a;
        a.Run(kQuiet);
        a.Run(Head(f300, 100));
        a.Run(kQuiet);
        EXPECT_EQ(a.Settle(), std::vector<Bytes>{});
        EXPECT_EQ(a.givenUp, 1);
        EXPECT_EQ(a.dropped, 100u);
        EXPECT_EQ(a.Held(), std::nullopt);
        // What comes next is searched: a frame alone waits to be confirmed.
        EXPECT_EQ(a.Run(f20), std::vector<Bytes>{});
        EXPECT_EQ(a.Run(f30), (std::vector<Bytes>{f20, f30}));
    }
    {
        SCOPED_TRACE("the settle bound delivers a frame that ends where the line went silent");
        Assembler a;
        a.Run(kQuiet);
        a.Run(Head(f300, 100));
        a.Run(kQuiet);
        a.Run(f20);
        a.Run(kQuiet);
        EXPECT_EQ(a.Settle(), std::vector<Bytes>{f20});
        EXPECT_EQ(a.givenUp, 1);
        EXPECT_EQ(a.dropped, 100u);
    }
    {
        SCOPED_TRACE("noise and a frame found behind it");
        Assembler a;
        EXPECT_EQ(a.Run(Cat({{0x01, 0x02, 0x7E, 0x03}, f20, f30})), (std::vector<Bytes>{f20, f30}));
        EXPECT_EQ(a.dropped, 4u);
        EXPECT_EQ(a.found, 1);
        EXPECT_EQ(a.givenUp, 0);
    }
    {
        SCOPED_TRACE("a frame followed by bytes that begin no frame");
        Assembler a;
        a.Run(kQuiet);
        EXPECT_EQ(a.Run(Cat({f20, {0x55, 0x56}})), std::vector<Bytes>{f20});
        EXPECT_EQ(a.shownFalse, 0);
        EXPECT_EQ(a.dropped, 2u);
        EXPECT_EQ(a.resends, 0);
    }
}

// A frame with a 0x7E in its body at `at` whose length field says
// `declared`: after a silence right before it, a new frame may begin there.
Bytes FrameWithStartAt(size_t length, uint32_t seq, size_t at, size_t declared) {
    Bytes frame = LineFrame(length, seq);
    frame[at] = 0x7E;
    frame[at + 8] = static_cast<unsigned char>(declared >> 8);
    frame[at + 9] = static_cast<unsigned char>(declared);
    return frame;
}

// The two readings after a silence inside a frame: the held frame goes on,
// or the bytes after the silence begin a new one. Each row is a frame sent
// in pieces with the line quiet between them (an adapter that hands on full
// packets far apart), a body 0x7E right after one of the silences, and what
// follows; every frame the device sent must come out, and nothing else.
TEST(FrameAssemblerTest, TwoReadingsAfterASilence) {
    const Bytes f12 = LineFrame(12, 2);
    const Bytes f40 = LineFrame(40, 4);
    struct Row {
        std::string name;
        Bytes frame;
        std::vector<size_t> pieces;  // where the quiet lines fall inside the frame
        Bytes after;                 // the bytes that follow the frame
    };
    const std::vector<Row> rows = {
        // The new frame would end inside the held one, where no start follows.
        {"a body start whose frame ends inside", FrameWithStartAt(100, 50, 32, 40), {32, 64, 96},
         Cat({f12, f40})},
        // The new frame would end exactly where the line goes quiet again:
        // the quiet shows nothing against the frame in step.
        {"a body start whose frame ends at the next silence", FrameWithStartAt(100, 51, 32, 64),
         {32, 64, 96}, Cat({f12, f40})},
        // The new frame would end beyond the held one.
        {"a body start whose frame ends beyond", FrameWithStartAt(300, 52, 64, 400),
         {32, 64, 96, 128, 160, 192, 224, 256, 288}, Cat({f40, f12})},
        // The held frame's length field itself comes after the silence.
        {"a silence before the length field", FrameWithStartAt(60, 53, 5, 30), {5}, Cat({f12, f40})},
        // The frame is the last one sent: the quiet at its end confirms it.
        {"the last frame, then a quiet line", FrameWithStartAt(100, 54, 32, 40), {32, 64, 96}, {}},
        // A frame whose body carries a frame, the silence right before it:
        // inside the body, and at its end, where both readings end together.
        {"a frame inside the body", Cat({Head(LineFrame(80, 55), 20), FrameWithStartAt(60, 56, 0, 40)}),
         {20, 40}, Cat({f12, f40})},
        {"a frame at the end of the body", Cat({Head(LineFrame(80, 57), 40), LineFrame(40, 58)}), {40},
         Cat({f12, f40})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes frame = row.frame;
        if (frame.size() >= 10 && frame.size() != ((size_t{frame[8]} << 8) | frame[9])) {
            frame[8] = static_cast<unsigned char>(frame.size() >> 8);
            frame[9] = static_cast<unsigned char>(frame.size());
        }
        Assembler a;
        a.Run(kQuiet);
        std::vector<Bytes> got;
        size_t from = 0;
        std::vector<size_t> cuts = row.pieces;
        cuts.push_back(frame.size());
        for (size_t cut : cuts) {
            for (Bytes& f : a.Run(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from),
                                        frame.begin() + static_cast<std::ptrdiff_t>(cut)))) {
                got.push_back(std::move(f));
            }
            if (cut != frame.size()) {
                for (Bytes& f : a.Run(kQuiet)) got.push_back(std::move(f));
            }
            from = cut;
        }
        if (!row.after.empty()) {
            for (Bytes& f : a.Run(row.after)) got.push_back(std::move(f));
        }
        for (Bytes& f : a.Run(kQuiet)) got.push_back(std::move(f));
        std::vector<Bytes> expected = {frame};
        size_t at = 0;
        while (at < row.after.size()) {
            const size_t n = (size_t{row.after[at + 8]} << 8) | row.after[at + 9];
            expected.push_back(Bytes(row.after.begin() + static_cast<std::ptrdiff_t>(at),
                                     row.after.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(a.heldThrough, 1);
        EXPECT_EQ(a.dropped, 0u);
    }
}

// Frames back to back, with strays between some of them, cut into reads of
// one size with the line quiet after every read: however the reads and the
// silences fall, every frame behind the first confirmed one comes out whole
// and in order, as a framer that goes by the lengths alone gets them, and
// none is invented. Strays never hold a start byte, as a device's filler and
// a line's idle noise do not here.
TEST(FrameAssemblerTest, SilencesAndStraysCostNoFrame) {
    for (size_t strayEvery : {size_t{0}, size_t{3}}) {
        Bytes stream;
        std::vector<Bytes> sent;
        uint64_t rng = 77 + strayEvery;
        for (uint32_t seq = 0; seq < 300; ++seq) {
            if (strayEvery > 0 && seq % strayEvery == 1) {
                const size_t n = 1 + LineMix(++rng) % 40;
                for (size_t i = 0; i < n; ++i) {
                    unsigned char b = static_cast<unsigned char>(LineMix(++rng));
                    stream.push_back(b == 0x7E ? 0x00 : b);
                }
            }
            sent.push_back(LineFrame(12 + LineMix(++rng) % 300, seq * 128));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
        for (size_t readSize : {1, 7, 32, 64, 100, 1024}) {
            SCOPED_TRACE("strays before every " + std::to_string(strayEvery) + "th frame, reads of " +
                         std::to_string(readSize) + ", a quiet line after each");
            Assembler a;
            a.Run(kQuiet);
            std::vector<Bytes> got;
            for (size_t at = 0; at < stream.size(); at += readSize) {
                const size_t n = std::min(readSize, stream.size() - at);
                for (Bytes& f : a.Run(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
                    got.push_back(std::move(f));
                }
                for (Bytes& f : a.Run(kQuiet)) got.push_back(std::move(f));
            }
            EXPECT_EQ(got, sent);
        }
    }
}

// With the host's frame check on, a frame is confirmed by its checksum: the
// next good frame after a fault comes out as soon as its last byte is in,
// and nothing that fails the check comes out, whatever noise does to the
// stream.
Bytes VamoFrame(size_t length, uint32_t seq) {
    Bytes frame = LineFrame(length, seq);
    frame[10] = 0;
    frame[11] = 0;
    const unsigned short sum = QelUart_VamoChecksum(frame.data(), frame.data() + 12,
                                                    static_cast<int>(length - 12));
    frame[10] = static_cast<unsigned char>(sum);
    frame[11] = static_cast<unsigned char>(sum >> 8);
    return frame;
}

TEST(FrameAssemblerTest, FrameCheckConfirmsAtOnce) {
    const Bytes v40 = VamoFrame(40, 1);
    const Bytes v30 = VamoFrame(30, 2);
    {
        SCOPED_TRACE("after a fault, a good frame needs no neighbour");
        Assembler a;
        QelSetAssemblerCheck(a.State(), QEL_CHECK_VAMO);
        EXPECT_EQ(a.Run(Cat({{0x55, 0x7E, 0x01}, v40})), std::vector<Bytes>{v40});
    }
    {
        SCOPED_TRACE("a frame that fails is not delivered, and the next good one is");
        Assembler a;
        QelSetAssemblerCheck(a.State(), QEL_CHECK_VAMO);
        a.Run(kQuiet);
        Bytes bad = v40;
        bad[20] ^= 0x01;
        EXPECT_EQ(a.Run(Cat({bad, v30})), std::vector<Bytes>{v30});
        EXPECT_EQ(a.failedCheck, 1);
    }
    {
        SCOPED_TRACE("a join fails the check; the frame it ran into is found");
        Assembler a;
        QelSetAssemblerCheck(a.State(), QEL_CHECK_EITHER);
        a.Run(kQuiet);
        const Bytes v300 = VamoFrame(300, 3);
        EXPECT_EQ(a.Run(Cat({Head(v300, 250), v40, v30})), (std::vector<Bytes>{v40, v30}));
    }
    {
        SCOPED_TRACE("a frame held through a silence that fails the check is no frame");
        Assembler a;
        QelSetAssemblerCheck(a.State(), QEL_CHECK_VAMO);
        a.Run(kQuiet);
        Bytes bad = VamoFrame(50, 4);
        bad[40] ^= 0x01;
        a.Run(Head(bad, 30));
        a.Run(kQuiet);
        EXPECT_EQ(a.Run(Cat({Tail(bad, 30), {0x55}, v40, v30})), (std::vector<Bytes>{v40, v30}));
        EXPECT_EQ(a.failedCheck, 1);
    }
    for (int rate : {1000, 100}) {
        SCOPED_TRACE("noise at 1 in " + std::to_string(rate));
        uint64_t rng = static_cast<uint64_t>(rate);
        Bytes stream;
        std::set<Bytes> intact;  // the frames that noise left alone
        size_t sent = 0;
        for (uint32_t seq = 0; seq < 2000; ++seq, ++sent) {
            const Bytes frame = VamoFrame(12 + LineMix(++rng) % 200, seq * 128);
            bool touched = false;
            for (size_t i = 0; i < frame.size(); ++i) {
                unsigned char b = frame[i];
                const uint64_t roll = LineMix(++rng) % static_cast<uint64_t>(rate);
                touched = touched || (roll <= 2 && !(roll == 2 && i == 0));
                if (roll == 0) continue;                                         // dropped
                if (roll == 1) b ^= static_cast<unsigned char>(1u << (LineMix(++rng) % 8));  // flipped
                if (roll == 2) stream.push_back(static_cast<unsigned char>(LineMix(++rng)));  // inserted
                stream.push_back(b);
            }
            if (!touched) intact.insert(frame);
        }
        Assembler a;
        QelSetAssemblerCheck(a.State(), QEL_CHECK_VAMO);
        std::vector<Bytes> got;
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(1 + LineMix(++rng) % 100, stream.size() - at);
            for (Bytes& f : a.Run(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                        stream.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
                got.push_back(std::move(f));
            }
            at += n;
        }
        // Everything that comes out passes the check, and hardly an intact
        // frame is lost (one that a damaged neighbour hides may be). A
        // damaged frame passes only when its damage keeps the checksum: two
        // flips of the same bit in opposite directions do, which the Internet
        // checksum cannot see; those are rare.
        size_t delivered = 0;
        size_t invented = 0;
        for (const Bytes& f : got) {
            EXPECT_TRUE(QelUart_CheckVamo(f.data(), static_cast<int>(f.size()) - 12));
            delivered += intact.count(f);
            invented += 1 - intact.count(f);
        }
        const size_t damaged = sent - intact.size();
        std::printf("noise at 3 in %d bytes: %zu of %zu frames intact, %zu delivered, %zu that "
                    "passed the check damaged\n", rate, intact.size(), sent, delivered, invented);
        EXPECT_GE(delivered * 100, intact.size() * 95);
        EXPECT_LE(invented * 200, damaged);
        EXPECT_GT(a.failedCheck, 0);
    }
}

// A stream of frames with random bodies (0x7E among them) cut into reads
// of every size from 1 byte on, starting anywhere inside a frame: every
// frame behind the first confirmed one comes out whole and in order, and
// none is invented.
TEST(FrameAssemblerTest, RandomStreamInAnyReadSizes) {
    Bytes stream;
    std::vector<Bytes> sent;
    for (uint32_t seq = 0; seq < 400; ++seq) {
        sent.push_back(LineFrame(LineFrameLength(seq * 7 + 1) % 300 + 12, seq));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    for (size_t readSize : {1, 2, 3, 7, 16, 62, 64, 100, 511, 1024}) {
        for (size_t from : {size_t{0}, size_t{5}, sent[0].size() + 9}) {
            SCOPED_TRACE("reads of " + std::to_string(readSize) + " from byte " + std::to_string(from));
            Assembler a;
            std::vector<Bytes> got;
            for (size_t at = from; at < stream.size(); at += readSize) {
                const size_t n = std::min(readSize, stream.size() - at);
                for (Bytes& f : a.Run(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
                    got.push_back(std::move(f));
                }
            }
            for (Bytes& f : a.Run(kQuiet)) got.push_back(std::move(f));
            ASSERT_FALSE(got.empty());
            // Found again within the first frames, then all in order.
            const long long first = LineFrameSeq(got.front());
            ASSERT_GE(first, 0);
            EXPECT_LE(first, 3);
            ASSERT_EQ(got.size(), sent.size() - static_cast<size_t>(first));
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], sent[static_cast<size_t>(first) + i]) << "frame " << i;
            }
        }
    }
}

}  // namespace

// How often search takes a body 0x7E for a frame: streams of frames back to
// back (random bodies), entered at a random byte inside a frame as after a
// fault, in reads of random sizes. The first frame the assembler delivers is
// either a frame the device sent or a false start; every 0x7E before it is a
// byte that search passed over or tried. A random body byte passes the
// length test about 1 in 65 times and then lands on another 0x7E (a body's,
// or the start of a real frame) about 1 in 100 times; the confirming start
// must have a length of a frame too, and no chain of frames inside may land
// on it. The rates measured (with more trials) are in the framing docs.
TEST(FrameAssemblerTest, SearchRarelyTakesABodyByteForAFrame) {
    struct Mix {
        size_t minLength, maxLength;
        double bound;  // well above the rate measured, far below a broken search's
    };
    for (const Mix& mix : {Mix{12, 1024, 1.0 / 5000}, Mix{12, 100, 1.0 / 3000}}) {
        uint64_t rng = mix.maxLength;
        auto next = [&rng] { return LineMix(++rng); };
        size_t examined = 0;
        size_t falseStarts = 0;
        for (int trial = 0; trial < 20000; ++trial) {
            Bytes stream;
            std::vector<size_t> starts;
            for (uint32_t seq = 0; stream.size() < 6000; ++seq) {
                starts.push_back(stream.size());
                const size_t length =
                    mix.minLength + next() % (mix.maxLength - mix.minLength + 1);
                const Bytes frame = LineFrame(length, seq, static_cast<uint32_t>(trial));
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
            const size_t from = 1 + next() % (starts[1] - 1);  // inside the first frame
            Assembler a;
            size_t at = from;
            std::vector<Bytes> got;
            while (got.empty() && at < stream.size()) {
                const size_t n = std::min<size_t>(1 + next() % 200, stream.size() - at);
                got = a.Run(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
                at += n;
            }
            ASSERT_FALSE(got.empty());
            // Where the first delivered frame lies in the stream.
            const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                           stream.end(), got[0].begin(), got[0].end());
            const size_t where = static_cast<size_t>(found - stream.begin());
            examined += static_cast<size_t>(
                std::count(stream.begin() + static_cast<std::ptrdiff_t>(from), found, 0x7E));
            const bool real = std::find(starts.begin(), starts.end(), where) != starts.end() &&
                              LineFrameSeq(got[0], static_cast<uint32_t>(trial)) >= 0;
            if (!real) ++falseStarts;
        }
        const double rate = static_cast<double>(falseStarts) / static_cast<double>(examined);
        std::printf("frames of %zu to %zu bytes: %zu false starts in %zu 0x7E examined (1 in %.0f)\n",
                    mix.minLength, mix.maxLength, falseStarts, examined,
                    falseStarts ? 1 / rate : 0.0);
        EXPECT_GT(examined, 1000u);
        EXPECT_LT(rate, mix.bound);
    }
}
