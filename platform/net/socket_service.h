// The socket service that a line across the network runs on: one TCP
// connection to a device server, as plain functions on an opaque handle.
//
// The network line's protocol (platform/net) knows sockets only through
// these calls, so that every backend can carry it: the POSIX backend
// implements them over BSD sockets (platform/posix/socket_service.cpp), and
// the Windows DLL over Winsock, loaded at run time with LoadLibraryA and
// GetProcAddress so that the DLL still imports kernel32 alone.
//
// Every call returns within the bound it is given; none waits without one.
// A call that fails fills a QelSocketFault with the system's error code
// (errno on POSIX, WSAGetLastError's value under Winsock) and the system's
// text for it, which the line puts in the reasons of its failures ("no
// server answers at HOST:PORT (Connection refused)"); a caller that does not
// want the reason may pass a null fault.
//
// Threads. One socket is used by up to two threads at once: one that
// receives and waits until the socket is readable, and one that sends and
// waits until it is writable. QelSocketCancel, QelSocketTakeCancel,
// QelSocketStop, QelSocketShutdown, QelSocketConnected and the queue
// counts may be called from any thread at any time, also while the others
// wait. QelSocketClose is the last call, with no other call running.
//
// Cancels. A wait (QelSocketWait, and the resolving and connecting of
// QelSocketConnect) ends at once, with kQelSocketCancelled, on
//  - QelSocketCancel on the socket: every backend. It ends the wait that
//    runs on the socket now or, when none runs, the next one: a cancel that
//    comes just before a wait begins is not lost. It is taken by the wait it
//    ends. This is how the Windows DLL cancels, by the line (QelLineCancel
//    calls it for the line's socket);
//  - on POSIX also a CancelSynchronousIo on the waiting thread: the wait
//    watches the thread's cancel descriptor (platform/posix/threads.cpp)
//    beside the socket and takes the cancel it finds, as the terminal's
//    reads and writes do. Winsock's waits do not see CancelSynchronousIo,
//    so the Winsock backend has the socket's cancel only.
// QelSocketStop ends every wait on the socket at once, with
// kQelSocketStopped, and every later one as soon as it begins: the line
// calls it when its handle is closed while another thread may still wait
// in it.
//
// The backends:
//  - POSIX (platform/posix/socket_service.cpp): getaddrinfo for an address
//    in digits, getaddrinfo_a for a name, waited for in slices; a connect
//    without blocking, waited for in poll; waits in poll on the socket, an
//    eventfd for the cancel, one for the stop and the thread's cancel
//    descriptor; TCP_NODELAY, the keepalive and TCP_USER_TIMEOUT for the
//    tuning, TCP_QUICKACK at every receive; SIOCOUTQ and FIONREAD for the
//    queues.
//  - Winsock (the DLL, platform/win32/socket_service.cpp): ws2_32 loaded
//    on the first QelSocketCreate with LoadLibraryA and its functions taken
//    with GetProcAddress; getaddrinfo for an address in digits, and for a
//    name in a thread of its own, waited for in slices and left to end by
//    itself past the bound; a connect without blocking; waits in select on
//    the socket and a wake socket of the line's own (UDP on 127.0.0.1,
//    connected to itself), to which QelSocketCancel, QelSocketStop and
//    QelSocketShutdown send a byte beside their flags: select is
//    level-triggered and may run on both waiters' threads at once, where a
//    socket's one event selection could not serve two. TCP_NODELAY,
//    SIO_KEEPALIVE_VALS, TCP_KEEPCNT and TCP_MAXRT for the tuning, where the
//    system takes them; FIONREAD for the bytes received, and no count of
//    the bytes unacknowledged (-1). No CancelSynchronousIo: QelLineCancel
//    calls QelSocketCancel.
#ifndef QEL_UART_PLATFORM_NET_SOCKET_SERVICE_H
#define QEL_UART_PLATFORM_NET_SOCKET_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "qel_uart/win32_types.h"

#include "platform/core_primitives.h"

// One connection, owned by whoever created it.
typedef struct QelSocket QelSocket;

// How a call ended.
enum QelSocketStatus {
    kQelSocketOk = 0,
    // Nothing became ready within the wait's bound; from QelSocketConnect:
    // no address answered within the connect bound.
    kQelSocketTimedOut,
    // A cancel ended the wait (see above).
    kQelSocketCancelled,
    // QelSocketStop was called on the socket.
    kQelSocketStopped,
    // From QelSocketConnect: the resolver answered that the host has no
    // address, or failed (the fault carries the resolver's code and text).
    kQelSocketUnresolved,
    // From QelSocketConnect: the resolver gave no answer within its bound.
    kQelSocketResolveTimedOut,
    // The server closed the connection (an orderly end: no error code).
    kQelSocketClosedByPeer,
    // The system refused the call or the connection failed: the fault says
    // why (from QelSocketConnect: the error of the last address tried).
    kQelSocketFailed
};

// The most a fault's text takes, its terminator included.
#define QEL_SOCKET_TEXT_SIZE 128

// Why a call failed: the system's code and its text, terminated, perhaps
// cut to fit ("Connection refused", "Name or service not known").
struct QelSocketFault {
    DWORD code;
    char text[QEL_SOCKET_TEXT_SIZE];
};

// How the connection is kept, asked by the line at the connect; each
// backend applies what its system offers and ignores the rest.
struct QelSocketTuning {
    // Keepalive of an idle connection: the first probe after `idleS`
    // seconds of silence, then one every `intervalS`, and `probes`
    // unanswered ones end it (0 in all three: no keepalive).
    DWORD keepAliveIdleS;
    DWORD keepAliveIntervalS;
    DWORD keepAliveProbes;
    // Bytes sent that stay unacknowledged for this long, while the server's
    // window is open, end the connection (0: the system's own rule).
    DWORD unacknowledgedMs;
};

// The system's codes for the conditions that the line itself finds, so that
// its failures carry codes of the same system as the socket's own: POSIX
// gives errno values (ETIMEDOUT, ECANCELED, ECONNRESET, EINVAL, EPROTO,
// ENOMEM), Winsock its own (WSAETIMEDOUT, ERROR_OPERATION_ABORTED,
// WSAECONNRESET, ...).
enum QelSocketCondition {
    kQelConditionTimedOut,   // a bound ran out
    kQelConditionCancelled,  // a cancel or a close of the line ended the call
    kQelConditionReset,      // the server hung up
    kQelConditionInvalid,    // the caller asked for something that cannot be
    kQelConditionProtocol,   // the server does not speak what the line needs
    kQelConditionNoMemory    // memory could not be had
};
QEL_PLATFORM_API DWORD QelSocketCode(QelSocketCondition condition);

// The system's text for `code` (a code of this service's faults), written
// into `text` (at most `size` - 1 characters and a terminator).
QEL_PLATFORM_API void QelSocketCodeText(DWORD code, char* text, size_t size);

// A socket that is not connected yet, so that a cancel from another thread
// can reach its connect. Null, with the fault filled, when the system has
// no sockets to give (Winsock could not be loaded, no memory).
QEL_PLATFORM_API QelSocket* QelSocketCreate(QelSocketFault* fault);

// Resolves `host` (a name, or an address in digits; IPv6 without brackets)
// and connects to `port` (decimal) on one of its addresses: each in the
// resolver's order, within `resolveMs` for the resolver and `connectMs`
// for the connecting, over every address tried together. A resolver that
// runs past its bound is left to finish in the background; its memory is
// freed when it ends. Once connected the socket does not wait in sends and
// receives, sends every write at once (no coalescing of small writes), and
// is kept as `tuning` (which may be null) asks. Returns kQelSocketOk,
// kQelSocketUnresolved, kQelSocketResolveTimedOut, kQelSocketTimedOut,
// kQelSocketFailed (with the fault), kQelSocketCancelled or
// kQelSocketStopped. Called once per socket.
QEL_PLATFORM_API QelSocketStatus QelSocketConnect(QelSocket* socket, const char* host,
                                                  const char* port, DWORD resolveMs,
                                                  DWORD connectMs, const QelSocketTuning* tuning,
                                                  QelSocketFault* fault);

// Sends what the socket takes now of `length` bytes, without waiting, and
// their count into `*sent` (0 when it takes none now: wait until it is
// writable). kQelSocketOk, or kQelSocketFailed with the fault (a
// connection that was reset, or shut down), *sent then 0. Never raises a
// signal.
QEL_PLATFORM_API QelSocketStatus QelSocketSend(QelSocket* socket, const void* bytes,
                                               size_t length, size_t* sent,
                                               QelSocketFault* fault);

// Takes what has arrived, up to `room` bytes, without waiting, and its
// count into `*got` (0 when nothing has: wait until it is readable).
// kQelSocketOk, kQelSocketClosedByPeer once the server has closed the
// connection and every byte before its close has been taken, or
// kQelSocketFailed with the fault (the connection's error).
QEL_PLATFORM_API QelSocketStatus QelSocketReceive(QelSocket* socket, void* buffer, size_t room,
                                                  size_t* got, QelSocketFault* fault);

// What QelSocketWait waits for: either, both, or none (a wait for none is a
// pause that a cancel or a stop ends early).
#define QEL_SOCKET_READABLE 1u
#define QEL_SOCKET_WRITABLE 2u

// Waits up to `ms` milliseconds (0: looks and returns at once; never
// INFINITE) until the socket is readable or writable, as `what` asks.
// Readable: bytes have arrived, or the connection ended or failed (the
// receive tells which). Writable: a send takes bytes again, or the
// connection failed. kQelSocketOk with `*ready` (may be null) the
// QEL_SOCKET_ flags that hold, kQelSocketTimedOut when none came within
// `ms`, kQelSocketCancelled, kQelSocketStopped, or kQelSocketFailed with
// the fault when the wait itself failed.
QEL_PLATFORM_API QelSocketStatus QelSocketWait(QelSocket* socket, unsigned what, DWORD ms,
                                               unsigned* ready, QelSocketFault* fault);

// Ends the wait in progress on the socket at once, or the next one to begin
// (see above). May be called from any thread, also before the connect.
QEL_PLATFORM_API void QelSocketCancel(QelSocket* socket);

// Takes a pending cancel without waiting: 1 when one was pending (the
// socket's own, or on POSIX the calling thread's), which is then used up;
// for a caller that waits on something other than the socket.
QEL_PLATFORM_API int QelSocketTakeCancel(QelSocket* socket);

// Ends every wait on the socket, now and from now on, with
// kQelSocketStopped (see above). Any thread; the socket stays to be closed.
QEL_PLATFORM_API void QelSocketStop(QelSocket* socket);

// Ends the connection both ways, so that a thread waiting on the socket
// sees it end at once and every later send fails; the socket stays to be
// closed.
QEL_PLATFORM_API void QelSocketShutdown(QelSocket* socket);

// Whether the connection still stands, looked at without waiting and
// without taking a byte: 0 once the server has closed it or it failed.
QEL_PLATFORM_API int QelSocketConnected(QelSocket* socket);

// The bytes sent that the server has not acknowledged yet (the socket's
// send queue, sent and unsent); -1 where the system does not tell. The line
// bounds what it leaves queued, and notices a server that takes nothing,
// only where it is told: with -1 it relies on the system's own time-outs
// (the Winsock backend gives -1).
QEL_PLATFORM_API long QelSocketUnacknowledged(QelSocket* socket);

// The bytes that have arrived and not been taken; -1 where not known.
QEL_PLATFORM_API long QelSocketReceivable(QelSocket* socket);

// Closes the connection and frees the socket; null is ignored.
QEL_PLATFORM_API void QelSocketClose(QelSocket* socket);

#endif  // QEL_UART_PLATFORM_NET_SOCKET_SERVICE_H
