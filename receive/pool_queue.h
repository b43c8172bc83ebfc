// The receive pool's list protocol, the one place that moves nodes between
// the free list and the ready queue. The pool's lock is held for the list
// steps only; a frame is copied into or out of a node outside it, while the
// node is on neither list and no other thread can reach it.
//
// A frame comes in alone: QelPoolTakeForFill, fill the node, QelPoolQueue.
// The frames of one read come in as a batch (QelPoolBatch below): the nodes
// taken a few at a time, all of them queued in one locked step.
// A frame goes out: QelPoolTakeOldest, copy it out, QelPoolGiveBack; several
// go out at once through QelPoolReadFrames, in two locked steps in all.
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

// Whether nothing was queued a moment ago, without the pool's lock: a host
// that asks again and again on an empty queue then leaves the lock to the
// reader. A frame queued at this very moment may be missed, as if the call
// had come just before it; one queued before the caller's last look under
// the lock (QelUart_WaitForFrame) is always seen.
inline bool QelPoolLooksEmpty(const CPacketPool* pool) {
    return __atomic_load_n(&pool->m_ReadyList.m_pHead, __ATOMIC_ACQUIRE) == nullptr;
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

// The frames of one read on their way to the queue. The reader takes free
// nodes a few at a time (QelPoolBatchNode), fills each outside the lock, and
// queues them all in one locked step (QelPoolQueueBatch), which gives back
// the nodes it did not fill. While it holds them the nodes are on neither
// list. Zero-initialised; chains run through m_pNext.
struct QelPoolBatch {
    CPacketNode* filled;  // filled nodes, oldest frame first
    CPacketNode* last;
    CPacketNode* spare;   // taken, not yet filled
    unsigned int frames;     // nodes filled
    unsigned int displaced;  // queued frames dropped to make room for this batch
};

// How many free nodes the reader takes in one locked step.
const unsigned int kBatchTake = 16;

// Puts the batch's filled nodes behind the queued frames. The caller holds
// the pool's lock.
inline void QelPoolQueueFilledLocked(CPacketPool* pool, QelPoolBatch& b) {
    CPacketNode* node = b.filled;
    while (node != nullptr) {
        CPacketNode* next = node->m_pNext;
        node->m_pNext = nullptr;
        pool->m_ReadyList.AddTail(node);
        node = next;
    }
    b.filled = nullptr;
    b.last = nullptr;
}

// A node to fill with the batch's next frame. Takes up to `want` free nodes
// (at least one) in one locked step when the batch has no spare; when none
// is free, the batch's filled frames are queued and the oldest queued frame
// gives up its node, so that frames are displaced oldest first exactly as
// one at a time. Null for a pool without nodes.
inline CPacketNode* QelPoolBatchNode(CPacketPool* pool, QelPoolBatch& b, unsigned int want) {
    if (b.spare == nullptr) {
        pool->Lock();
        CPacketNode* tail = nullptr;
        for (unsigned int taken = 0; taken < want || taken == 0; ++taken) {
            CPacketNode* node = pool->m_FreeList.RemoveHead();
            if (node == nullptr) break;
            if (tail != nullptr) {
                tail->m_pNext = node;
            } else {
                b.spare = node;
            }
            tail = node;
        }
        if (b.spare == nullptr) {
            QelPoolQueueFilledLocked(pool, b);
            b.spare = pool->m_ReadyList.RemoveHead();
            if (b.spare != nullptr) ++b.displaced;
        }
        pool->Unlock();
        if (b.spare == nullptr) return nullptr;
    }
    CPacketNode* node = b.spare;
    b.spare = node->m_pNext;
    node->m_pNext = nullptr;
    return node;
}

// Adds a filled node to the batch, behind the frames before it.
inline void QelPoolBatchAdd(QelPoolBatch& b, CPacketNode* node) {
    if (b.last != nullptr) {
        b.last->m_pNext = node;
    } else {
        b.filled = node;
    }
    b.last = node;
    ++b.frames;
}

// Gives a chain of nodes back to the front of the free list in its order,
// the chain's first node at the very front. The caller holds the pool's lock.
inline void QelPoolGiveBackChainLocked(CPacketPool* pool, CPacketNode* chain) {
    CPacketNode* reversed = nullptr;
    while (CPacketNode* node = chain) {
        chain = node->m_pNext;
        node->m_pNext = reversed;
        reversed = node;
    }
    while (CPacketNode* node = reversed) {
        reversed = node->m_pNext;
        node->m_pNext = nullptr;
        pool->m_FreeList.AddHead(node);
    }
}

// Queues the batch's frames behind those already queued and gives the
// spare nodes back to the front of the free list, in one locked step. The
// batch holds no node afterwards.
inline void QelPoolQueueBatch(CPacketPool* pool, QelPoolBatch& b) {
    if (b.filled == nullptr && b.spare == nullptr) return;
    pool->Lock();
    QelPoolQueueFilledLocked(pool, b);
    QelPoolGiveBackChainLocked(pool, b.spare);
    b.spare = nullptr;
    pool->Unlock();
}

// Takes up to `maxFrames` queued frames, oldest first, in one locked step:
// as many as fit `capacity` bytes back to back. A frame longer than
// `capacity` at the front is dropped, as ReadPortData drops a frame that
// does not fit; the first frame that fits `capacity` but not the room left
// stays queued. Copies them into `buffer` and their lengths into `lengths`
// outside the lock, then gives the nodes back in one more. Returns the
// frames copied; `*dropped` counts the frames dropped.
unsigned long QelPoolReadFrames(CPacketPool* pool, unsigned char* buffer, unsigned long capacity,
                                unsigned short* lengths, unsigned long maxFrames,
                                unsigned long* dropped);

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
