// Fuzzes the receive path on the fake backend with whatever a device might
// send. The input is cut into the chunks that the line delivers, one per pass
// of the reader, and says what the host does between passes; see Parse below.
// Checked on every run, besides the sanitizers' own checks:
//  - every frame that ReadPortData hands out begins with 0x7E, is 12 to 1024
//    bytes long, declares its own length in bytes 8 and 9, and is a run of
//    the bytes the line carried, later in the stream than the frame before;
//  - after every pass the pool's two lists are well formed and together hold
//    all 2048 nodes, and no lock is held;
//  - after every fresh send at most three resends are written, each the frame
//    that was sent;
//  - after a run, no handle, block or lock is left but the object's own.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "receive/frame_assembler.h"
#include "platform/core_primitives.h"
#include "port/object_state.h"
#include "pool_check.h"
#include "receive/pool_queue.h"
#include "port_probe.h"

namespace {

using qel_fake::Fake;
using qel_fake::Op;
using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const char* what, long detail = 0) {
    fprintf(stderr, "reader_fuzz: %s (%ld)\n", what, detail);
    abort();
}

#define CHECK(condition, what, detail) \
    do {                                \
        if (!(condition)) Fail(what, static_cast<long>(detail)); \
    } while (0)

// One object serves every run: a pool's 4 MB taken and given back in each
// run would cost more than the run itself. Each run starts it afresh: a new
// stop event and line (the fake forgets all handles between runs) and every
// node on the free list in array order, as construction leaves them. It also
// counts the resend requests that reach it, the assembler's and the host's.
class FuzzPort : public PortProbe {
public:
    void Renew() {
        m_hReadStopEvent = CreateEventA(nullptr, 1, 0, nullptr);
        m_hPort = INVALID_HANDLE_VALUE;
        m_RxPool.m_ReadyList.RemoveAll();
        m_RxPool.m_FreeList.RemoveAll();
        for (int i = 0; i < m_RxPool.m_nNodes; ++i) {
            m_RxPool.m_FreeList.AddTail(&m_RxPool.m_pNodes[i]);
        }
        // The object's line state as a new pool leaves it: nothing held,
        // no frame kept, the send guard free.
        if (QelObjectState* state = QelStateOf(&m_RxPool)) QelFill(state, 0, sizeof *state);
        resendRequests = 0;
    }

    unsigned short WritePortData(unsigned char* data, unsigned long length) override {
        if (data == nullptr && length == 0) ++resendRequests;
        return PortProbe::WritePortData(data, length);
    }
    long resendRequests = 0;
};

// What the host does before or after one pass of the reader.
struct Pass {
    Bytes chunk;              // what the line delivers (empty: nothing)
    bool freshSend = false;   // the host sends a frame of its own first
    bool resend = false;      // the host asks for a resend first
    int readOuts = 0;         // ReadPortData calls after the pass
    size_t readBuffer = 1024; // the buffer those calls pass
};

// The frame that fills the pool before the first pass (see kPrefill).
const unsigned char kPrefillFrame[12] = {0x7E, 'p', 'r', 'e', 'f', 'i', 'l', 'l', 0, 12, 0, 0};
// Nodes queued with kPrefillFrame before the first pass, so that short
// inputs reach a full pool, where the newest frame displaces the oldest.
const int kPrefill[8] = {0, 0, 1, 100, 2040, 2046, 2047, 2048};
const size_t kReadBuffers[8] = {1024, 1024, 2048, 1023, 12, 13, 64, 600};

// Input: one byte of set-up (bits 0-2: prefill), then records of a 3-byte
// header and a chunk. Header bytes 0 and 1, high first: bits 0-9 the chunk
// length less one, bit 10 an empty read before the chunk, bit 11 a fresh
// send before it, bit 12 a resend request before it. Header byte 2: bits
// 0-2 the read-outs after the pass, bits 3-5 the buffer they use. The chunk
// is cut short where the input ends.
std::vector<Pass> Parse(const uint8_t* data, size_t size, int* prefill) {
    std::vector<Pass> passes;
    *prefill = size > 0 ? kPrefill[data[0] & 7] : 0;
    size_t at = 1;
    while (at + 3 <= size) {
        const unsigned header = (unsigned{data[at]} << 8) | data[at + 1];
        const unsigned char extra = data[at + 2];
        at += 3;
        if (header & 0x400) passes.push_back(Pass{});
        Pass pass;
        const size_t length = std::min<size_t>((header & 0x3FF) + 1, size - at);
        pass.chunk.assign(data + at, data + at + length);
        at += length;
        pass.freshSend = (header & 0x800) != 0;
        pass.resend = (header & 0x1000) != 0;
        pass.readOuts = extra & 7;
        pass.readBuffer = kReadBuffers[(extra >> 3) & 7];
        if (pass.chunk.empty()) break;
        passes.push_back(std::move(pass));
    }
    return passes;
}

// Checks the frames that come out, in the order they come out: each is a run
// of the bytes received that begins after the start of the one before. It
// may begin inside the one before: a frame that turned out to be a frame
// cut short joined to the next (the bytes behind it began no frame) is
// searched for the frame it ran into.
class FrameChecker {
public:
    FrameChecker(const Bytes& stream, int prefill) : stream_(stream), prefill_(prefill) {}

    void Check(const unsigned char* frame, size_t length) {
        CHECK(length >= 12 && length <= 1024, "frame length outside 12 to 1024", length);
        CHECK(frame[0] == 0x7E, "frame does not begin with 0x7E", frame[0]);
        CHECK(((size_t{frame[8]} << 8) | frame[9]) == length,
              "frame does not declare its own length", length);
        ++frames_;
        // The prefilled frames are the oldest, so they come out first.
        if (prefill_ > 0 && !seenStream_ && length == sizeof kPrefillFrame &&
            std::equal(frame, frame + length, kPrefillFrame)) {
            --prefill_;
            return;
        }
        seenStream_ = true;
        auto found = std::search(stream_.begin() + static_cast<long>(next_), stream_.end(),
                                 frame, frame + length);
        CHECK(found != stream_.end(), "frame is not a later run of the bytes received",
              frames_);
        next_ = static_cast<size_t>(found - stream_.begin()) + 1;
    }

private:
    const Bytes& stream_;
    int prefill_;
    bool seenStream_ = false;
    size_t next_ = 0;
    long frames_ = 0;
};

// Reads one frame into a buffer of exactly `size` bytes on the heap, so
// that the sanitizer sees any byte written past it; returns its length.
unsigned short ReadOut(FuzzPort& port, size_t size, FrameChecker& checker) {
    // One buffer of each size, kept for all runs.
    static std::map<size_t, std::unique_ptr<unsigned char[]>> buffers;
    std::unique_ptr<unsigned char[]>& buffer = buffers[size];
    if (!buffer) buffer.reset(new unsigned char[size]);
    unsigned short n = port.ReadPortData(buffer.get(), size);
    CHECK(n <= size, "ReadPortData reports more than the buffer holds", n);
    if (n != 0) checker.Check(buffer.get(), n);
    return n;
}

// Between passes the lists' counts must add up to every node and no lock may
// be held; at the end of a run (`walk`) every link of both lists is checked.
void CheckPool(const FuzzPort& port, long pass, bool walk = false) {
    const CPacketPool& pool = *port.Pool();
    CHECK(pool.m_FreeList.m_nCount + pool.m_ReadyList.m_nCount == QEL_POOL_NODES,
          "the lists do not hold all 2048 nodes", pass);
    CHECK((pool.m_ReadyList.m_pHead == nullptr) == (pool.m_ReadyList.m_nCount == 0),
          "the ready queue's head and count disagree", pass);
    CHECK((pool.m_FreeList.m_pHead == nullptr) == (pool.m_FreeList.m_nCount == 0),
          "the free list's head and count disagree", pass);
    CHECK(Fake().HeldLocks() == 0, "a lock is held between passes", pass);
    if (!walk) return;
    const std::string problem = PoolProblem(pool);
    if (!problem.empty()) {
        fprintf(stderr, "reader_fuzz: after pass %ld: %s\n", pass, problem.c_str());
        abort();
    }
}

// The host's fresh sends and the writes that the fake saw for each.
struct Epoch {
    Bytes frame;
    size_t sendWrite;   // index of the send's own WriteFile, if it made one
    size_t firstWrite;  // index of the first WriteFile after it
    long requests;      // resend requests made before the send
};

void Run(const uint8_t* data, size_t size) {
    static FuzzPort* const object = new FuzzPort();
    Fake().Reset();
    Fake().AddPort("\\\\.\\COM1");
    Fake().StopWhenReadsDone(true);

    int prefill = 0;
    const std::vector<Pass> passes = Parse(data, size, &prefill);
    Bytes stream;
    for (const Pass& pass : passes) stream.insert(stream.end(), pass.chunk.begin(), pass.chunk.end());
    FrameChecker checker(stream, prefill);
    std::vector<Epoch> epochs;
    object->Renew();
    {
        FuzzPort& port = *object;
        char path[] = "\\\\.\\COM1";
        CHECK(port.Open(path) == 1, "the fake line did not open", 0);
        CPacketPool* pool = port.Pool();
        // At most 2048 frames: each takes a free node, none displaces another.
        for (int i = 0; i < prefill; ++i) {
            bool displaced = false;
            CPacketNode* node = QelPoolTakeForFill(pool, &displaced);
            std::copy(kPrefillFrame, kPrefillFrame + sizeof kPrefillFrame, node->m_Data);
            node->m_nLength = sizeof kPrefillFrame;
            QelPoolQueue(pool, node);
        }

        // A fresh send first, so that every epoch of resends has its frame.
        unsigned char sendCount = 0;
        auto freshSend = [&] {
            Bytes frame = {0x7E, 'h', 'o', 's', 't', sendCount++, 0, 0, 0, 12, 0, 0};
            const size_t before = static_cast<size_t>(Fake().Count(Op::WriteFile));
            port.WritePortData(frame.data(), frame.size());
            const size_t after = static_cast<size_t>(Fake().Count(Op::WriteFile));
            CHECK(after - before <= 1, "a fresh send wrote more than once", after - before);
            epochs.push_back(Epoch{frame, before, after, port.resendRequests});
        };
        freshSend();

        long index = 0;
        for (const Pass& pass : passes) {
            if (pass.freshSend) freshSend();
            if (pass.resend) port.WritePortData(nullptr, 0);
            Fake().QueueRead(pass.chunk);
            CQel_Uart::ReadData_Thread(&port);
            CHECK(Fake().PendingReads() == 0, "a pass left its chunk unread", index);
            CheckPool(port, index);
            for (int r = 0; r < pass.readOuts; ++r) ReadOut(port, pass.readBuffer, checker);
            CheckPool(port, index);
            ++index;
        }
        // Everything still queued comes out, whatever its length.
        while (ReadOut(port, QEL_NODE_BYTES, checker) != 0) {
        }
        CHECK(port.ReadyCount() == 0, "frames stay queued that no buffer takes",
              port.ReadyCount());
        CheckPool(port, index, true);

        // Resends: the writes after each fresh send, up to the next one.
        const std::vector<qel_fake::Call> writes = Fake().Calls(Op::WriteFile);
        epochs.push_back(Epoch{{}, writes.size(), writes.size(), port.resendRequests});
        for (size_t e = 0; e + 1 < epochs.size(); ++e) {
            const size_t end = epochs[e + 1].sendWrite;
            const size_t resends = end - epochs[e].firstWrite;
            const long requests = epochs[e + 1].requests - epochs[e].requests;
            CHECK(resends <= 3, "more than three resends after one fresh send", resends);
            // One thread sends here, on a line that takes every write: each
            // of the first three requests after a fresh send is served.
            CHECK(static_cast<long>(resends) == std::min(requests, 3L),
                  "resends do not match the requests", resends);
            for (size_t w = epochs[e].firstWrite; w < end; ++w) {
                CHECK(writes[w].bytes == epochs[e].frame || !writes[w].ok,
                      "a resend wrote something else than the frame sent", w);
            }
        }
        CHECK(port.ClosePort() == 0, "ClosePort on an object never started", 0);
        CHECK(port.Close() == 1, "the fake line did not close", 0);
    }
    // Left: the object's stop event and its pool.
    CHECK(Fake().OpenHandles() == 1, "handles left open", Fake().OpenHandles());
    CHECK(Fake().LiveBlocks() == 1, "blocks left allocated", Fake().LiveBlocks());
    CHECK(Fake().HeldLocks() == 0, "locks left held", Fake().HeldLocks());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(data, size);
    return 0;
}
