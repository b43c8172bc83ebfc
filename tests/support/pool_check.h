// Checks the receive pool's bookkeeping from outside: both lists well formed
// and, together, holding every node of the array exactly once. Call it only
// while no other thread works on the pool (reader stopped, host readers done).
#ifndef QEL_UART_TESTS_POOL_CHECK_H
#define QEL_UART_TESTS_POOL_CHECK_H

#include <qel_uart/packet_pool.h>

#include <string>
#include <vector>

// An empty string when the pool is sound and its lists hold `expected` nodes
// (all 2048, or none for a pool whose memory could not be had), else what is
// wrong with it.
inline std::string PoolProblem(const CPacketPool& pool, int expected = QEL_POOL_NODES) {
    const int nodes = pool.m_nNodes > 0 ? pool.m_nNodes : 0;
    std::vector<char> seen(static_cast<size_t>(nodes), 0);
    auto walk = [&](const CPacketList& list, const std::string& name) -> std::string {
        int count = 0;
        const CPacketNode* prev = nullptr;
        for (const CPacketNode* node = list.m_pHead; node != nullptr; node = node->m_pNext) {
            const long index = pool.m_pNodes != nullptr ? node - pool.m_pNodes : -1;
            if (index < 0 || index >= nodes) return name + ": a node outside the array";
            const char* wrong = seen[static_cast<size_t>(index)]++ ? "on a list twice"
                                : node->m_pOwner != &list         ? "wrong owner"
                                : node->m_pPrev != prev           ? "wrong back link"
                                                                  : nullptr;
            if (wrong != nullptr) return name + ", node " + std::to_string(index) + ": " + wrong;
            prev = node;
            ++count;
        }
        if (list.m_pTail != prev) return name + ": the tail is not the last node";
        if (list.m_nCount != count) {
            return name + ": count " + std::to_string(list.m_nCount) + " for " +
                   std::to_string(count) + " nodes";
        }
        return "";
    };
    std::string problem = walk(pool.m_FreeList, "free list");
    if (problem.empty()) problem = walk(pool.m_ReadyList, "ready queue");
    if (!problem.empty()) return problem;
    const int total = pool.m_FreeList.m_nCount + pool.m_ReadyList.m_nCount;
    if (total != expected || pool.m_nNodes != expected) {
        return "the lists hold " + std::to_string(total) + " nodes of " +
               std::to_string(pool.m_nNodes) + ", expected " + std::to_string(expected);
    }
    return "";
}

#endif  // QEL_UART_TESTS_POOL_CHECK_H
