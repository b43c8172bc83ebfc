// The class layouts that Windows hosts compile against, held at build time:
// the object's size and every member's offset, on 32-bit Windows and on x64.
// The two builds differ where a pointer or a HANDLE sits (4 bytes or 8) and
// in the padding that follows from it; docs/windows-dll.md lists both.
#include <stddef.h>

#include "qel_uart/qel_uart.h"

// offsetof on classes with virtual functions is what these checks are for;
// both compilers of the Windows builds compute it as the layout gives it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Winvalid-offsetof"
#else
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

namespace {

// One column of the table below: what a build's header gives.
struct Layout {
    size_t section;  // the kernel's critical section record
    size_t node, nodePrev, nodeNext, nodeData, nodeLength;
    size_t list, lock;
    size_t pool, poolFree, poolReady, poolNodes, poolCount;
    size_t object, rxPoolPointer, readThread, stopEvent, threadDone, started, rxPool;
    size_t port, portName, timeout, portNumber, packet, packetLength;
};

constexpr Layout kWin32 = {
    24,
    2064, 4, 8, 12, 2060,
    12, 28,
    60, 28, 40, 52, 56,
    360, 4, 8, 12, 16, 20, 24,
    84, 88, 344, 348, 352, 356,
};

constexpr Layout kX64 = {
    40,
    2080, 8, 16, 24, 2072,
    24, 48,
    112, 48, 72, 96, 104,
    440, 8, 16, 24, 32, 36, 40,
    152, 160, 416, 420, 424, 432,
};

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "32-bit Windows or x64");
constexpr Layout kLayout = sizeof(void*) == 8 ? kX64 : kWin32;

}  // namespace

static_assert(sizeof(QEL_CRITICAL_SECTION) == kLayout.section, "kernel critical section record");
static_assert(sizeof(CPacketNode) == kLayout.node, "frame buffer node");
static_assert(offsetof(CPacketNode, m_pOwner) == 0, "node owner");
static_assert(offsetof(CPacketNode, m_pPrev) == kLayout.nodePrev, "node prev");
static_assert(offsetof(CPacketNode, m_pNext) == kLayout.nodeNext, "node next");
static_assert(offsetof(CPacketNode, m_Data) == kLayout.nodeData, "node data");
static_assert(offsetof(CPacketNode, m_nLength) == kLayout.nodeLength, "node length");
static_assert(sizeof(CPacketList) == kLayout.list, "list header");
static_assert(sizeof(CCritSecLock) == kLayout.lock, "lock: table pointer and section");
static_assert(sizeof(CPacketPool) == kLayout.pool, "pool");
static_assert(offsetof(CPacketPool, m_FreeList) == kLayout.poolFree, "pool free list");
static_assert(offsetof(CPacketPool, m_ReadyList) == kLayout.poolReady, "pool ready list");
static_assert(offsetof(CPacketPool, m_pNodes) == kLayout.poolNodes, "pool nodes");
static_assert(offsetof(CPacketPool, m_nNodes) == kLayout.poolCount, "pool node count");

static_assert(sizeof(CQel_Uart) == kLayout.object, "port object");

// The object's members are protected: a derived class may name them, and its
// member function bodies see the class complete.
struct CQel_UartLayout : CQel_Uart {
    static void Check() {
        static_assert(offsetof(CQel_UartLayout, m_pRxPool) == kLayout.rxPoolPointer,
                      "after the table pointer");
        static_assert(offsetof(CQel_UartLayout, m_hReadThread) == kLayout.readThread,
                      "reader thread");
        static_assert(offsetof(CQel_UartLayout, m_hReadStopEvent) == kLayout.stopEvent,
                      "stop event");
        static_assert(offsetof(CQel_UartLayout, m_bReadThreadDone) == kLayout.threadDone,
                      "done flag");
        static_assert(offsetof(CQel_UartLayout, m_bStarted) == kLayout.started, "started flag");
        static_assert(offsetof(CQel_UartLayout, m_RxPool) == kLayout.rxPool, "embedded pool");
        static_assert(offsetof(CQel_UartLayout, m_hPort) == kLayout.port, "line handle");
        static_assert(offsetof(CQel_UartLayout, m_szPortName) == kLayout.portName, "port name");
        static_assert(offsetof(CQel_UartLayout, m_dwTimeout) == kLayout.timeout, "time-out");
        static_assert(offsetof(CQel_UartLayout, m_nPortNumber) == kLayout.portNumber,
                      "port number");
        static_assert(offsetof(CQel_UartLayout, m_pPacket) == kLayout.packet, "last frame");
        static_assert(offsetof(CQel_UartLayout, m_wPacketLen) == kLayout.packetLength,
                      "last frame length");
    }
};
