// The pool's lists and its node array.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_test.h"
#include "line_frames.h"
#include "port/object_state.h"
#include "qel_uart/packet_pool.h"
#include "receive/pool_queue.h"

namespace {

// Walks a list from head to tail, checking every link on the way, and returns
// the nodes in order.
std::vector<CPacketNode*> Walk(const CPacketList& list) {
    std::vector<CPacketNode*> nodes;
    CPacketNode* prev = nullptr;
    for (CPacketNode* node = list.m_pHead; node != nullptr; node = node->m_pNext) {
        EXPECT_EQ(node->m_pOwner, &list);
        EXPECT_EQ(node->m_pPrev, prev);
        nodes.push_back(node);
        prev = node;
    }
    EXPECT_EQ(list.m_pTail, prev);
    EXPECT_EQ(list.m_nCount, static_cast<int>(nodes.size()));
    return nodes;
}

void ExpectUnlinked(const CPacketNode* node) {
    EXPECT_EQ(node->m_pOwner, nullptr);
    EXPECT_EQ(node->m_pPrev, nullptr);
    EXPECT_EQ(node->m_pNext, nullptr);
}

TEST(PacketList, RemoveHeadOnEmptyListChangesNothing) {
    CPacketList list;
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.m_nCount, 0);
    EXPECT_EQ(list.m_pHead, nullptr);
    EXPECT_EQ(list.m_pTail, nullptr);
}

TEST(PacketList, SingleNodeThroughHeadAndTail) {
    for (bool atHead : {true, false}) {
        SCOPED_TRACE(atHead ? "AddHead" : "AddTail");
        CPacketList list;
        CPacketNode node;
        if (atHead) {
            list.AddHead(&node);
        } else {
            list.AddTail(&node);
        }
        EXPECT_EQ(list.m_pHead, &node);
        EXPECT_EQ(list.m_pTail, &node);
        EXPECT_EQ(Walk(list), std::vector<CPacketNode*>{&node});

        EXPECT_EQ(list.RemoveHead(), &node);
        ExpectUnlinked(&node);
        EXPECT_EQ(list.m_nCount, 0);
        EXPECT_EQ(list.m_pHead, nullptr);
        EXPECT_EQ(list.m_pTail, nullptr);
    }
}

TEST(PacketList, HeadAndTailKeepOrder) {
    CPacketList list;
    CPacketNode a, b, c, d;
    list.AddTail(&b);
    list.AddTail(&c);
    list.AddHead(&a);
    list.AddTail(&d);
    EXPECT_EQ(Walk(list), (std::vector<CPacketNode*>{&a, &b, &c, &d}));

    EXPECT_EQ(list.RemoveHead(), &a);
    ExpectUnlinked(&a);
    EXPECT_EQ(Walk(list), (std::vector<CPacketNode*>{&b, &c, &d}));

    // A node taken off can go back at the front, as ReadPortData returns it.
    list.AddHead(&a);
    EXPECT_EQ(Walk(list), (std::vector<CPacketNode*>{&a, &b, &c, &d}));

    list.RemoveAll();
    EXPECT_EQ(Walk(list).size(), 0u);
    for (CPacketNode* node : {&a, &b, &c, &d}) ExpectUnlinked(node);
}

class PacketPoolTest : public FakeTest {};

TEST_F(PacketPoolTest, CreatePutsEveryNodeOnTheFreeListInArrayOrder) {
    CPacketPool pool;
    EXPECT_EQ(pool.m_pNodes, nullptr);
    EXPECT_EQ(pool.m_nNodes, 0);
    pool.Create();
    ASSERT_NE(pool.m_pNodes, nullptr);
    EXPECT_EQ(pool.m_nNodes, QEL_POOL_NODES);
    std::vector<CPacketNode*> nodes = Walk(pool.m_FreeList);
    ASSERT_EQ(nodes.size(), static_cast<size_t>(QEL_POOL_NODES));
    for (int i = 0; i < QEL_POOL_NODES; ++i) EXPECT_EQ(nodes[i], &pool.m_pNodes[i]);
    EXPECT_EQ(Walk(pool.m_ReadyList).size(), 0u);

    // All nodes in one allocation, with the line's state behind them.
    std::vector<qel_fake::Call> allocs = fake().Calls(qel_fake::Op::Alloc);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].blockSize, sizeof(CPacketNode) * QEL_POOL_NODES + sizeof(QelObjectState));
    EXPECT_EQ(static_cast<void*>(QelStateOf(&pool)), static_cast<void*>(pool.m_pNodes + QEL_POOL_NODES));
}

TEST_F(PacketPoolTest, FailedAllocationLeavesAnEmptyPool) {
    fake().Fail(qel_fake::Op::Alloc);
    {
        CPacketPool pool;
        pool.Create();
        EXPECT_EQ(pool.m_pNodes, nullptr);
        EXPECT_EQ(pool.m_nNodes, 0);
        EXPECT_EQ(pool.m_FreeList.m_nCount, 0);
        EXPECT_EQ(pool.m_ReadyList.m_nCount, 0);
        EXPECT_EQ(pool.m_FreeList.RemoveHead(), nullptr);
    }
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

TEST_F(PacketPoolTest, TeardownWithNodesOnBothListsReleasesTheArray) {
    {
        CPacketPool pool;
        pool.Create();
        for (int i = 0; i < 150; ++i) pool.m_ReadyList.AddTail(pool.m_FreeList.RemoveHead());
        EXPECT_EQ(pool.m_ReadyList.m_nCount, 150);
        EXPECT_EQ(pool.m_FreeList.m_nCount, QEL_POOL_NODES - 150);
        EXPECT_EQ(fake().LiveBlocks(), 1);
    }
    EXPECT_EQ(fake().LiveBlocks(), 0);
}

TEST_F(PacketPoolTest, LockIsTheCriticalSection) {
    CPacketPool pool;
    CLockBase& lock = pool;
    lock.Lock();
    EXPECT_EQ(fake().HeldLocks(), 1);
    lock.Unlock();
    EXPECT_EQ(fake().HeldLocks(), 0);
}

// Fills `count` nodes from the free list with numbered frames of the given
// lengths (cycled) and queues them, as the reader does.
void QueueFrames(CPacketPool& pool, const std::vector<size_t>& lengths, size_t count,
                 uint32_t first = 0) {
    for (size_t i = 0; i < count; ++i) {
        CPacketNode* node = pool.m_FreeList.RemoveHead();
        ASSERT_NE(node, nullptr);
        const Bytes frame = LineFrame(lengths[i % lengths.size()], first + static_cast<uint32_t>(i));
        std::copy(frame.begin(), frame.end(), node->m_Data);
        node->m_nLength = static_cast<int>(frame.size());
        pool.m_ReadyList.AddTail(node);
    }
}

std::vector<uint32_t> QueuedNumbers(const CPacketPool& pool) {
    std::vector<uint32_t> numbers;
    for (CPacketNode* node : Walk(pool.m_ReadyList)) {
        numbers.push_back(static_cast<uint32_t>(
            LineFrameSeq(Bytes(node->m_Data, node->m_Data + node->m_nLength))));
    }
    return numbers;
}

// A batch takes free nodes a few at a time, queues what it filled behind the
// frames already queued and gives the rest back, the first untouched node at
// the front of the free list again.
TEST_F(PacketPoolTest, ABatchQueuesItsFramesInOrderAndGivesBackWhatItDidNotFill) {
    CPacketPool pool;
    pool.Create();
    QueueFrames(pool, {20}, 2);
    const std::vector<CPacketNode*> free = Walk(pool.m_FreeList);
    QelPoolBatch batch{};
    for (uint32_t seq = 2; seq < 5; ++seq) {
        CPacketNode* node = QelPoolBatchNode(&pool, batch, 8);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node, free[seq - 2]);
        const Bytes frame = LineFrame(30, seq);
        std::copy(frame.begin(), frame.end(), node->m_Data);
        node->m_nLength = 30;
        QelPoolBatchAdd(batch, node);
    }
    // Taken, not yet queued: on neither list.
    EXPECT_EQ(pool.m_FreeList.m_nCount, QEL_POOL_NODES - 2 - 8);
    EXPECT_EQ(pool.m_ReadyList.m_nCount, 2);
    EXPECT_EQ(batch.frames, 3u);
    QelPoolQueueBatch(&pool, batch);
    EXPECT_EQ(QueuedNumbers(pool), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    const std::vector<CPacketNode*> after = Walk(pool.m_FreeList);
    ASSERT_EQ(after.size(), static_cast<size_t>(QEL_POOL_NODES - 5));
    for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], free[i + 3]) << i;
    EXPECT_EQ(batch.displaced, 0u);
    EXPECT_EQ(fake().HeldLocks(), 0);
}

// With no node free, each frame of a batch displaces the oldest queued one,
// counted, even where the batch holds more frames than the pool has nodes:
// what stays queued is the newest frames, in order.
TEST_F(PacketPoolTest, ABatchIntoAFullPoolDisplacesTheOldestFirst) {
    for (uint32_t batchFrames : {3u, static_cast<uint32_t>(QEL_POOL_NODES) + 5}) {
        SCOPED_TRACE(batchFrames);
        CPacketPool pool;
        pool.Create();
        QueueFrames(pool, {12, 40}, QEL_POOL_NODES);
        QelPoolBatch batch{};
        const uint32_t first = QEL_POOL_NODES;
        for (uint32_t seq = first; seq < first + batchFrames; ++seq) {
            CPacketNode* node = QelPoolBatchNode(&pool, batch, kBatchTake);
            ASSERT_NE(node, nullptr);
            const Bytes frame = LineFrame(12, seq);
            std::copy(frame.begin(), frame.end(), node->m_Data);
            node->m_nLength = 12;
            QelPoolBatchAdd(batch, node);
        }
        QelPoolQueueBatch(&pool, batch);
        EXPECT_EQ(batch.displaced, batchFrames);
        EXPECT_EQ(pool.m_FreeList.m_nCount, 0);
        const std::vector<uint32_t> queued = QueuedNumbers(pool);
        ASSERT_EQ(queued.size(), static_cast<size_t>(QEL_POOL_NODES));
        for (size_t i = 0; i < queued.size(); ++i) {
            ASSERT_EQ(queued[i], batchFrames + i) << i;
        }
    }
}

// Several frames taken in one step: oldest first and back to back, as many
// as `maxFrames` and the room allow. A frame longer than the whole buffer is
// dropped, as ReadPortData drops a frame that does not fit; one that fits
// the buffer but not the room left waits for the next call. Nothing is
// written past the frames, and the node copied last is the next one filled.
TEST_F(PacketPoolTest, ReadFramesTakesAsManyAsFitOldestFirst) {
    CPacketPool pool;
    pool.Create();
    const std::vector<size_t> lengths = {20, 12, 1024, 600, 30, 12, 12};
    QueueFrames(pool, lengths, lengths.size());
    const unsigned char kGuard = 0xCC;
    struct Step {
        unsigned long capacity;
        unsigned long maxFrames;
        std::vector<uint32_t> taken;  // frame numbers
        unsigned long dropped;
    };
    const Step steps[] = {
        {2000, 0, {}, 0},            // no room for frames: nothing happens
        {2000, 1, {0}, 0},           // one frame asked for
        {42, 10, {1, 4}, 2},         // 1024 and 600 can never fit 42 bytes: dropped
        {20, 10, {5}, 0},            // frame 6 fits the buffer, not what is left
        {1024, 10, {6}, 0},
        {1024, 10, {}, 0},           // nothing queued
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.capacity);
        std::vector<unsigned char> buffer(2100, kGuard);
        unsigned short got[16];
        unsigned long dropped = 99;
        const std::vector<CPacketNode*> queued = Walk(pool.m_ReadyList);
        const unsigned long n = QelPoolReadFrames(&pool, buffer.data(), step.capacity, got,
                                                  step.maxFrames, &dropped);
        ASSERT_EQ(n, step.taken.size());
        EXPECT_EQ(dropped, step.dropped);
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            const Bytes expected = LineFrame(lengths[step.taken[i]], step.taken[i]);
            ASSERT_EQ(got[i], expected.size());
            EXPECT_EQ(Bytes(buffer.begin() + at, buffer.begin() + at + got[i]), expected);
            at += got[i];
        }
        for (size_t i = at; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;
        // The node copied last is at the front of the free list.
        if (n > 0) {
            const CPacketNode* last = nullptr;
            for (const CPacketNode* node : queued) {
                if (LineFrameSeq(Bytes(node->m_Data, node->m_Data + node->m_nLength)) ==
                    step.taken.back()) {
                    last = node;
                }
            }
            EXPECT_EQ(pool.m_FreeList.m_pHead, last);
        }
        EXPECT_EQ(pool.m_FreeList.m_nCount + pool.m_ReadyList.m_nCount, QEL_POOL_NODES);
        EXPECT_EQ(fake().HeldLocks(), 0);
    }
    EXPECT_EQ(pool.m_ReadyList.m_nCount, 0);
}

}  // namespace
