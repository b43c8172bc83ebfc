// The frame assembler, driven through the reader: each read of the scripted
// line returns exactly one prepared chunk, and after each read the test looks
// at the frames queued, the resend requests made and the bytes held.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frame_assembler.h"
#include "receiver_fake_test.h"

namespace {

using qel_fake::Op;

// One read of the line and what it must leave behind. A read of no bytes is
// a quiet pass: the line had nothing for a whole poll.
struct Step {
    Bytes chunk;
    std::vector<Bytes> frames;  // the frames this read completes, in order
    int resends;
    std::optional<Bytes> held;  // the partial frame held afterwards; none: empty
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

const std::nullopt_t kEmpty = std::nullopt;
const Bytes kQuiet = {};

// A frame of `length` bytes with at least one 0x7E in its body past byte 9
// (random bodies have one in about 1 of 256 bytes; the first sequence
// number from `seq` on that has one is taken).
Bytes FrameWithStartByteInBody(size_t length, uint32_t seq) {
    for (;; ++seq) {
        Bytes frame = LineFrame(length, seq);
        for (size_t at : StartBytesInBody(frame)) {
            if (at > 9) return frame;
        }
    }
}

// The first body offset past the length field that holds 0x7E.
size_t StartByteInBody(const Bytes& frame) {
    for (size_t at : StartBytesInBody(frame)) {
        if (at > 9) return at;
    }
    return 0;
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
    const Bytes declares5 = LineFrameDeclaring(20, 5, 7);
    const Bytes declares1100 = LineFrameDeclaring(1024, 1100, 8);
    const Bytes long1100 = LineFrameDeclaring(1100, 1100, 10);

    std::vector<Case> cases = {
        {"a whole frame is found in its chunk", {{f20, {f20}, 0, kEmpty}}},
        {"bytes that cannot begin a frame ask for a resend",
         {{{0x01, 0x02, 0x03}, {}, 1, kEmpty}}},
        {"a split frame is gathered; a quiet pass between its parts changes nothing",
         {{start5, {}, 0, start5},
          {kQuiet, {}, 0, start5},
          {rest15, {Cat({start5, rest15})}, 0, kEmpty}}},
        {"after a quiet pass a start byte discards the held bytes",
         {{start5, {}, 0, start5}, {kQuiet, {}, 0, start5}, {f12, {f12}, 0, kEmpty}}},
        {"after a quiet pass a short chunk with a start byte replaces the held bytes",
         {{start5, {}, 0, start5},
          {kQuiet, {}, 0, start5},
          {{0x7E, 0x01}, {}, 0, Bytes{0x7E, 0x01}}}},
        {"without a quiet pass a chunk that begins with a start byte continues the held bytes",
         {{start5, {}, 0, start5}, {{0x7E, 0x01}, {}, 0, Cat({start5, {0x7E, 0x01}})}}},
        {"below 12 bytes the length is not read", {{short11, {}, 0, short11}}},
        {"the shortest frame", {{f12, {f12}, 0, kEmpty}}},
        {"12 bytes declaring 13 are held", {{declares13, {}, 0, declares13}}},
        {"a frame of 40 bytes in reads of 3, 17 and 20",
         {{Head(f40, 3), {}, 0, Head(f40, 3)},
          {Bytes(f40.begin() + 3, f40.begin() + 20), {}, 0, Head(f40, 20)},
          {Tail(f40, 20), {f40}, 0, kEmpty}}},
        {"a declared length of 0 holds nothing; what follows asks for a resend",
         {{declares0, {}, 0, Bytes{}}, {Bytes(6, 0x55), {}, 1, kEmpty}}},
        {"a declared length below 12 never completes",
         {{declares10, {}, 0, Head(declares10, 10)},
          {{0x11, 0x22, 0x33}, {}, 0, Head(declares10, 10)},
          {Bytes(30, 0x44), {}, 0, Head(declares10, 10)},
          {f12, {f12}, 0, kEmpty}}},
        {"behind a declared length below 12 the next frame is found",
         {{declares10, {}, 0, Head(declares10, 10)},
          {Cat({Bytes(7, 0x44), f20, f12}), {f20, f12}, 0, kEmpty}}},

        // Bytes behind a completed frame that begin with a start byte are
        // the next chunk: a device may send several frames within one poll.
        {"three whole frames in one read", {{Cat({f20, f12, f30}), {f20, f12, f30}, 0, kEmpty}}},
        {"the start of the next frame behind a frame is held",
         {{Cat({f20, {0x7E, 0x01, 0x02, 0x03, 0x04}}), {f20}, 0,
           Bytes{0x7E, 0x01, 0x02, 0x03, 0x04}}}},
        {"two frames and the start of a third, then its rest",
         {{Cat({f20, f12, Head(f40, 25)}), {f20, f12}, 0, Head(f40, 25)},
          {Tail(f40, 25), {f40}, 0, kEmpty}}},
        {"the end of a gathered frame and two more in one read",
         {{Head(f30, 7), {}, 0, Head(f30, 7)},
          {Cat({Tail(f30, 7), f20, f12}), {f30, f20, f12}, 0, kEmpty}}},
        {"the tail behind a gathered frame is held and later bytes join it",
         {{Head(f30, 14), {}, 0, Head(f30, 14)},
          {Cat({Tail(f30, 14), {0x7E, 0x99, 0x98}}), {f30}, 0, Bytes{0x7E, 0x99, 0x98}},
          {{0x01}, {}, 0, Bytes{0x7E, 0x99, 0x98, 0x01}}}},
        {"bytes behind frames that cannot begin one are dropped without a resend",
         {{Cat({f20, f12, {0x55, 0x7E, 0x01}}), {f20, f12}, 0, kEmpty},
          {f30, {f30}, 0, kEmpty}}},
        {"a tail declaring less than 12 keeps its declared bytes",
         {{Cat({f12, declares5}), {f12}, 0, Head(declares5, 5)}}},

        // Out of step: once bytes were dropped as no frame, the next frame
        // start in the same read is found again.
        {"noise, then frames in the same read",
         {{Cat({{0x55, 0x01, 0x7E, 0x02}, f20, f30}), {f20, f30}, 1, kEmpty}}},
        {"noise behind a frame, then frames in the same read",
         {{Cat({f12, {0x33, 0x7E}, f40, Head(f300, 50)}), {f12, f40}, 0, Head(f300, 50)},
          {Tail(f300, 50), {f300}, 0, kEmpty}}},
        {"a read that begins inside a frame, then the frames behind it",
         {{Cat({Tail(f300, 123), f20, f12}), {f20, f12}, 1, kEmpty}}},
        {"a cut frame, a quiet pass, then a fresh frame",
         {{Head(f300, 100), {}, 0, Head(f300, 100)},
          {kQuiet, {}, 0, Head(f300, 100)},
          {f40, {f40}, 0, kEmpty}}},

        // The store holds 1024 bytes.
        {"a frame of 1024 bytes, whole and split",
         {{f1024, {f1024}, 0, kEmpty},
          {Head(f1024, 1000), {}, 0, Head(f1024, 1000)},
          {Tail(f1024, 1000), {f1024}, 0, kEmpty}}},
        {"a chunk that overfills the store completes the frame and the next",
         {{Head(f1024, 600), {}, 0, Head(f1024, 600)},
          {Cat({Tail(f1024, 600), f176}), {f1024, f176}, 0, kEmpty}}},
        {"the start of a frame behind one that fills the store",
         {{Head(f1024, 600), {}, 0, Head(f1024, 600)},
          {Cat({Tail(f1024, 600), Head(f176, 100)}), {f1024}, 0, Head(f176, 100)},
          {Tail(f176, 100), {f176}, 0, kEmpty}}},

        // A declared length above 1024 is no frame of this line; its own
        // later bytes ask for no resend.
        {"a declared length of FFFF is no frame", {{declaresFFFF, {}, 0, kEmpty}}},
        {"a frame declaring more than 1024 bytes, then a frame",
         {{declares1100, {}, 0, kEmpty},
          {Bytes(76, 0x33), {}, 0, kEmpty},
          {f12, {f12}, 0, kEmpty}}},
        {"a frame declaring more than 1024 bytes, in smaller reads",
         {{Head(declares1100, 1000), {}, 0, kEmpty},
          {Bytes(50, 0x33), {}, 0, kEmpty},
          {Bytes(50, 0x33), {}, 0, kEmpty},
          // Bytes past its declared end are out of step again.
          {Bytes(50, 0x33), {}, 1, kEmpty}}},
        {"a declared length above 1024 in a stream",
         {{Head(long1100, 1024), {}, 0, kEmpty},
          {Cat({Tail(long1100, 1024), f20, f30, Head(f40, 10)}), {f20, f30}, 0, Head(f40, 10)},
          {Tail(f40, 10), {f40}, 0, kEmpty}}},
    };

    // A read that ends just before a 0x7E inside a body: the next chunk
    // begins with it and continues the frame. The first 0x7E of a few
    // random bodies, and the length field's low byte of a 126-byte frame.
    std::vector<Bytes> splitAtStart = {FrameWithStartByteInBody(40, 20),
                                       FrameWithStartByteInBody(300, 40),
                                       FrameWithStartByteInBody(1024, 60)};
    for (const Bytes& frame : splitAtStart) {
        const size_t at = StartByteInBody(frame);
        cases.push_back({"a " + std::to_string(frame.size()) + "-byte frame split before its 0x7E at " +
                             std::to_string(at),
                         {{Head(frame, at), {}, 0, Head(frame, at)},
                          {Tail(frame, at), {frame}, 0, kEmpty}}});
    }
    const Bytes f126 = LineFrame(126, 11);  // 126 is 0x007E: byte 9 is a start byte
    cases.push_back({"a frame split before the 0x7E of its length field",
                     {{Head(f126, 9), {}, 0, Head(f126, 9)}, {Tail(f126, 9), {f126}, 0, kEmpty}}});
    return cases;
}

class FrameAssemblerTest : public ReceiverFakeTest {
protected:
    // A fresh object on the fake line: every case starts with nothing held.
    void NewPort(const std::function<void()>& onResend) {
        ReceiverFakeTest::NewPort().onResend = onResend;
    }

    std::optional<Bytes> Held() const {
        const QelAssemblerState& a = QelStateOf(port_->Pool())->assembler;
        if (!a.holding) return std::nullopt;
        return Bytes(a.held, a.held + a.heldLen);
    }
};

TEST_F(FrameAssemblerTest, ChunkSequences) {
    std::vector<int> locksHeldAtResend;
    const auto onResend = [&] { locksHeldAtResend.push_back(fake().HeldLocks()); };

    int resendsAsked = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        NewPort(onResend);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            resendsAsked += step.resends;
            const int resendsBefore = port_->resends;
            fake().QueueRead(step.chunk);
            // The reader ends once the script is read.
            EXPECT_EQ(CQel_Uart::ReadData_Thread(port_.get()), 0xFFFFFFFFu);
            EXPECT_EQ(port_->ReaderDone(), 1);
            EXPECT_EQ(port_->TakeAll(), step.frames);
            EXPECT_EQ(port_->resends - resendsBefore, step.resends);
            EXPECT_EQ(Held(), step.held);
        }
        // A resend request goes through the virtual table with (nullptr, 0).
        EXPECT_EQ(port_->otherWrites, 0);
        EXPECT_EQ(port_->FreeCount(), QEL_POOL_NODES);
    }
    // Never while the pool's lock is held.
    EXPECT_EQ(locksHeldAtResend, std::vector<int>(static_cast<size_t>(resendsAsked), 0));
}

}  // namespace
