// The frame assembler, driven through the reader: each read of the scripted
// line returns exactly one prepared chunk, and after each read the test looks
// at the frames queued, the resend requests made and the bytes held.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fake_test.h"
#include "frame_assembler.h"
#include "receiver_probe.h"

namespace {

using qel_fake::Op;

// One read of the line and what it must leave behind.
struct Step {
    Bytes chunk;
    std::vector<Bytes> frames;  // the frames this read completes, in order
    int resends;
    std::optional<Bytes> held;  // the partial frame held afterwards; none: empty
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

Bytes WithLength(Bytes bytes, unsigned length) {
    bytes[8] = static_cast<unsigned char>(length >> 8);
    bytes[9] = static_cast<unsigned char>(length & 0xFF);
    return bytes;
}

const std::nullopt_t kEmpty = std::nullopt;

std::vector<Case> Cases() {
    const Bytes f12 = NumberedFrame(12, 2);
    const Bytes f20 = NumberedFrame(20, 1);
    const Bytes f30 = NumberedFrame(30, 3);
    const Bytes f40 = NumberedFrame(40, 4);
    const Bytes f176 = NumberedFrame(176, 6);
    const Bytes f1024 = NumberedFrame(1024, 5);
    const Bytes start5 = {0x7E, 0x22, 0x22, 0x22, 0x22};
    const Bytes rest15 = {0x22, 0x22, 0x22, 0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes short11 = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x0B, 9};
    const Bytes declares0 = WithLength(f20, 0);
    const Bytes declares10 = WithLength(f20, 10);
    const Bytes declares13 = WithLength(f12, 13);
    const Bytes declaresFFFF = WithLength(f20, 0xFFFF);
    const Bytes declares5 = WithLength(NumberedFrame(20, 7), 5);
    const Bytes declares1100 = WithLength(NumberedFrame(1024, 8), 1100);

    return {
        {"a whole frame is found in its chunk", {{f20, {f20}, 0, kEmpty}}},
        {"bytes that cannot begin a frame ask for a resend",
         {{{0x01, 0x02, 0x03}, {}, 1, kEmpty}}},
        {"a split frame is gathered; empty reads change nothing",
         {{start5, {}, 0, start5},
          {{}, {}, 0, start5},
          {rest15, {Cat({start5, rest15})}, 0, kEmpty}}},
        {"a start byte discards the held bytes",
         {{start5, {}, 0, start5}, {f12, {f12}, 0, kEmpty}}},
        {"a short chunk with a start byte replaces the held bytes",
         {{start5, {}, 0, start5}, {{0x7E, 0x01}, {}, 0, Bytes{0x7E, 0x01}}}},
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
        {"a declared length of FFFF is held", {{declaresFFFF, {}, 0, declaresFFFF}}},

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
        {"a frame declaring more than 1024 bytes is given up once it outgrows the store",
         {{declares1100, {}, 0, declares1100},
          {Bytes(76, 0x33), {}, 0, kEmpty},
          {f12, {f12}, 0, kEmpty}}},
        {"a frame declaring more than 1024 bytes, in smaller reads",
         {{Head(declares1100, 1000), {}, 0, Head(declares1100, 1000)},
          {Bytes(50, 0x33), {}, 0, kEmpty},
          // Its remaining bytes no longer follow a partial frame.
          {Bytes(50, 0x33), {}, 1, kEmpty}}},
    };
}

class FrameAssemblerTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort("\\\\.\\COM1");
        port_ = std::make_unique<ReceiverProbe>();
        char path[] = "\\\\.\\COM1";
        ASSERT_EQ(port_->Open(path), 1);
        fake().StopWhenReadsDone(true);
    }
    void TearDown() override {
        port_.reset();
        FakeTest::TearDown();
    }

    static void ResetAssembler() {
        g_bPartialPacket = 0;
        g_wPartialLen = 0;
    }

    static std::optional<Bytes> Held() {
        if (!g_bPartialPacket) return std::nullopt;
        return Bytes(g_PartialPacket, g_PartialPacket + g_wPartialLen);
    }

    std::unique_ptr<ReceiverProbe> port_;
};

TEST_F(FrameAssemblerTest, ChunkSequences) {
    std::vector<int> locksHeldAtResend;
    port_->onResend = [&] { locksHeldAtResend.push_back(fake().HeldLocks()); };

    int resendsAsked = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ResetAssembler();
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
    }
    // A resend request goes through the virtual table with (nullptr, 0), and
    // never while the pool's lock is held.
    EXPECT_EQ(port_->otherWrites, 0);
    EXPECT_EQ(locksHeldAtResend, std::vector<int>(static_cast<size_t>(resendsAsked), 0));
    EXPECT_EQ(port_->FreeCount(), QEL_POOL_NODES);
}

}  // namespace
