// The receive pool: a fixed set of frame buffers on two intrusive lists
// behind one lock. Part of the public headers because CQel_Uart embeds a pool
// and hosts allocate CQel_Uart themselves; hosts never call these classes.
#ifndef QEL_UART_PACKET_POOL_H
#define QEL_UART_PACKET_POOL_H

#include "win32_types.h"

// Number of frame buffers in every pool, and the bytes each buffer holds.
#define QEL_POOL_NODES 2048
#define QEL_NODE_BYTES 2048

// Abstract lock. Nothing is ever destroyed through it.
class CLockBase {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~CLockBase() {}
};

// A lock over a Win32 critical section.
class CCritSecLock : public CLockBase {
public:
    CCritSecLock();
    ~CCritSecLock();
    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;

    void Lock() override;
    void Unlock() override;

    QEL_CRITICAL_SECTION m_cs;
};

class CPacketList;

// One frame buffer with the links of the list it is on.
class CPacketNode {
public:
    CPacketNode() : m_pOwner(nullptr), m_pPrev(nullptr), m_pNext(nullptr) {}

    CPacketList* m_pOwner;  // the list the node is on; null while on none
    CPacketNode* m_pPrev;   // head side
    CPacketNode* m_pNext;   // tail side; null at the tail
    unsigned char m_Data[QEL_NODE_BYTES];
    int m_nLength;  // frame bytes in m_Data
};

// Header of an intrusive doubly linked list of nodes. No operation locks:
// the caller holds the pool's lock or is the only thread that reaches it.
class CPacketList {
public:
    CPacketList() : m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) {}
    ~CPacketList() { RemoveAll(); }
    CPacketList(const CPacketList&) = delete;
    CPacketList& operator=(const CPacketList&) = delete;

    // Unlinks and returns the first node; null when the list is empty.
    CPacketNode* RemoveHead();
    // Append or insert a node whose three links are null.
    void AddTail(CPacketNode* node);
    void AddHead(CPacketNode* node);
    void RemoveAll();

    int m_nCount;
    CPacketNode* m_pHead;
    CPacketNode* m_pTail;
};

// The pool: free buffers, queued frames (oldest at the head) and the lock
// that guards both lists.
class CPacketPool : public CCritSecLock {
public:
    CPacketPool() : m_pNodes(nullptr), m_nNodes(0) {}
    ~CPacketPool();

    // Makes the 2048 nodes in one allocation and puts them all on the free
    // list in array order. When the memory cannot be had the pool stays empty.
    void Create();

    CPacketList m_FreeList;
    CPacketList m_ReadyList;
    CPacketNode* m_pNodes;
    int m_nNodes;
};

#endif  // QEL_UART_PACKET_POOL_H
