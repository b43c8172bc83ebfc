// The receive pool's list protocol, the one place that moves nodes between
// the free list and the ready queue. The pool's lock is held for the list
// steps only; a frame is copied into or out of a node outside it, while the
// node is on neither list and no other thread can reach it.
//
// A frame comes in: QelPoolTakeForFill, fill the node, QelPoolQueue.
// A frame goes out: QelPoolTakeOldest, copy it out, QelPoolGiveBack.
#ifndef QEL_UART_POOL_QUEUE_H
#define QEL_UART_POOL_QUEUE_H

#include "qel_uart/packet_pool.h"

// A node to fill with a new frame: a free one or, when none is free, the
// oldest queued frame's, which is dropped for the new one (*displaced set).
// Null for a pool without nodes.
inline CPacketNode* QelPoolTakeForFill(CPacketPool* pool, bool* displaced) {
    pool->Lock();
    CPacketNode* node = pool->m_FreeList.RemoveHead();
    *displaced = node == nullptr;
    if (node == nullptr) node = pool->m_ReadyList.RemoveHead();  // the oldest gives up its node
    pool->Unlock();
    return node;
}

// Queues a filled node behind the frames already queued.
inline void QelPoolQueue(CPacketPool* pool, CPacketNode* node) {
    pool->Lock();
    pool->m_ReadyList.AddTail(node);
    pool->Unlock();
}

// The oldest queued frame's node, taken off the queue; null when none is
// queued.
inline CPacketNode* QelPoolTakeOldest(CPacketPool* pool) {
    pool->Lock();
    CPacketNode* node = pool->m_ReadyList.RemoveHead();
    pool->Unlock();
    return node;
}

// Gives a node back at the front of the free list, so that the buffer used
// last is the next one filled (and likely still in the cache).
inline void QelPoolGiveBack(CPacketPool* pool, CPacketNode* node) {
    pool->Lock();
    pool->m_FreeList.AddHead(node);
    pool->Unlock();
}

// Moves the oldest queued frame's node to the front of the free list; false
// when none is queued. The caller holds the pool's lock.
inline bool QelPoolDropOldestLocked(CPacketPool* pool) {
    CPacketNode* node = pool->m_ReadyList.RemoveHead();
    if (node == nullptr) return false;
    pool->m_FreeList.AddHead(node);
    return true;
}

// Drops up to `count` of the oldest queued frames, taking the lock anew for
// each, so that readers of the queue interleave.
inline void QelPoolDropOldest(CPacketPool* pool, int count) {
    for (int pass = 0; pass < count; ++pass) {
        pool->Lock();
        QelPoolDropOldestLocked(pool);
        pool->Unlock();
    }
}

// The length of the oldest queued frame; 0 when none is queued.
inline int QelPoolHeadLength(CPacketPool* pool) {
    pool->Lock();
    const CPacketNode* head = pool->m_ReadyList.m_pHead;
    const int length = head != nullptr ? head->m_nLength : 0;
    pool->Unlock();
    return length;
}

// The number of free nodes.
inline int QelPoolFreeCount(CPacketPool* pool) {
    pool->Lock();
    const int free = pool->m_FreeList.m_nCount;
    pool->Unlock();
    return free;
}

#endif  // QEL_UART_POOL_QUEUE_H
