// The pool's lists and its node array.
#include <gtest/gtest.h>

#include "fake_test.h"
#include "port/object_state.h"
#include "qel_uart/packet_pool.h"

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

}  // namespace
