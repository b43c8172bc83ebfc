// The class layouts that Windows hosts compile against, held at build time:
// the object's size and every member's offset on 32-bit Windows.
#include <stddef.h>

#include "qel_uart/qel_uart.h"

static_assert(sizeof(void*) == 4, "the Windows library is 32-bit");

// offsetof on classes with virtual functions is what these checks are for;
// both compilers of the Windows builds compute it as the layout gives it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Winvalid-offsetof"
#else
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

static_assert(sizeof(QEL_CRITICAL_SECTION) == 24, "kernel critical section record");
static_assert(sizeof(CPacketNode) == 2064, "frame buffer node");
static_assert(offsetof(CPacketNode, m_pOwner) == 0, "node owner");
static_assert(offsetof(CPacketNode, m_pPrev) == 4, "node prev");
static_assert(offsetof(CPacketNode, m_pNext) == 8, "node next");
static_assert(offsetof(CPacketNode, m_Data) == 12, "node data");
static_assert(offsetof(CPacketNode, m_nLength) == 2060, "node length");
static_assert(sizeof(CPacketList) == 12, "list header");
static_assert(sizeof(CCritSecLock) == 28, "lock: table pointer and section");
static_assert(sizeof(CPacketPool) == 60, "pool");
static_assert(offsetof(CPacketPool, m_FreeList) == 28, "pool free list");
static_assert(offsetof(CPacketPool, m_ReadyList) == 40, "pool ready list");
static_assert(offsetof(CPacketPool, m_pNodes) == 52, "pool nodes");
static_assert(offsetof(CPacketPool, m_nNodes) == 56, "pool node count");

static_assert(sizeof(CQel_Uart) == 360, "port object");

// The object's members are protected: a derived class may name them, and its
// member function bodies see the class complete.
struct CQel_UartLayout : CQel_Uart {
    static void Check() {
        static_assert(offsetof(CQel_UartLayout, m_pRxPool) == 4, "after the table pointer");
        static_assert(offsetof(CQel_UartLayout, m_hReadThread) == 8, "reader thread");
        static_assert(offsetof(CQel_UartLayout, m_hReadStopEvent) == 12, "stop event");
        static_assert(offsetof(CQel_UartLayout, m_bReadThreadDone) == 16, "done flag");
        static_assert(offsetof(CQel_UartLayout, m_bStarted) == 20, "started flag");
        static_assert(offsetof(CQel_UartLayout, m_RxPool) == 24, "embedded pool");
        static_assert(offsetof(CQel_UartLayout, m_hPort) == 84, "line handle");
        static_assert(offsetof(CQel_UartLayout, m_szPortName) == 88, "port name");
        static_assert(offsetof(CQel_UartLayout, m_dwTimeout) == 344, "time-out");
        static_assert(offsetof(CQel_UartLayout, m_nPortNumber) == 348, "port number");
        static_assert(offsetof(CQel_UartLayout, m_pPacket) == 352, "last frame");
        static_assert(offsetof(CQel_UartLayout, m_wPacketLen) == 356, "last frame length");
    }
};
