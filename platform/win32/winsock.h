// What the Windows socket service (socket_service.cpp) takes from Winsock
// (ws2_32.dll). The DLL imports kernel32 alone, so Winsock is loaded at run
// time, once, into a table of entry points. Written from the public
// documentation of each call: only the records, values and calls that the
// service uses are declared, under names of our own.
#ifndef QEL_UART_PLATFORM_WIN32_WINSOCK_H
#define QEL_UART_PLATFORM_WIN32_WINSOCK_H

#include <stddef.h>

#include "platform/kernel.h"

namespace qel_winsock {

// A socket is a kernel object's number the size of a pointer.
typedef ULONG_PTR Socket;
inline constexpr Socket kNoSocket = ~static_cast<Socket>(0);
inline constexpr int kSocketError = -1;

// Address families, socket kinds and protocols.
inline constexpr int kAfUnspec = 0;
inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kProtoTcp = 6;
inline constexpr int kProtoUdp = 17;

// Resolver flags.
inline constexpr int kAiNumericHost = 0x4;
inline constexpr int kAiNumericServ = 0x8;
inline constexpr int kAiAddrConfig = 0x400;

// Socket options.
inline constexpr int kSolSocket = 0xffff;
inline constexpr int kSoKeepAlive = 0x0008;
inline constexpr int kSoError = 0x1007;
inline constexpr int kTcpNoDelay = 1;
// The retransmission time-out, in seconds (TCP_MAXRT), and the count of
// keepalive probes (TCP_KEEPCNT, newer systems only).
inline constexpr int kTcpMaxRt = 5;
inline constexpr int kTcpKeepCount = 16;

// ioctlsocket's commands: no waiting in calls, bytes waiting to be taken.
inline constexpr long kFionbio = static_cast<long>(0x8004667Eu);
inline constexpr long kFionread = 0x4004667F;
// WSAIoctl's keepalive times, in milliseconds.
inline constexpr DWORD kSioKeepAliveVals = 0x98000004u;

inline constexpr int kMsgPeek = 0x2;
inline constexpr int kShutdownBoth = 2;

// The error codes the service looks at or words itself.
inline constexpr DWORD kWsaNotEnoughMemory = 8;
// A server's answer the line cannot take (ERROR_INVALID_DATA).
inline constexpr DWORD kInvalidData = 13;
inline constexpr DWORD kOperationAborted = 995;
inline constexpr DWORD kWsaEintr = 10004;
inline constexpr DWORD kWsaEinval = 10022;
inline constexpr DWORD kWsaEwouldblock = 10035;
inline constexpr DWORD kWsaEinprogress = 10036;
inline constexpr DWORD kWsaEafnosupport = 10047;
inline constexpr DWORD kWsaEaddrnotavail = 10049;
inline constexpr DWORD kWsaEnetdown = 10050;
inline constexpr DWORD kWsaEnetunreach = 10051;
inline constexpr DWORD kWsaEconnaborted = 10053;
inline constexpr DWORD kWsaEconnreset = 10054;
inline constexpr DWORD kWsaEnobufs = 10055;
inline constexpr DWORD kWsaEnotconn = 10057;
inline constexpr DWORD kWsaEshutdown = 10058;
inline constexpr DWORD kWsaEtimedout = 10060;
inline constexpr DWORD kWsaEconnrefused = 10061;
inline constexpr DWORD kWsaEhostunreach = 10065;
inline constexpr DWORD kWsaSysNotReady = 10091;
inline constexpr DWORD kWsaNotInitialised = 10093;
inline constexpr DWORD kWsaHostNotFound = 11001;
inline constexpr DWORD kWsaTryAgain = 11002;
inline constexpr DWORD kWsaNoRecovery = 11003;
inline constexpr DWORD kWsaNoData = 11004;

struct SockAddr {
    unsigned short family;
    char data[14];
};

// An IPv4 address with its port, both in network order.
struct SockAddrIn {
    unsigned short family;
    unsigned short port;
    unsigned char address[4];
    char zero[8];
};

// One answer of the resolver (ADDRINFOA): on Windows the canonical name
// comes before the address.
struct AddrInfo {
    int flags;
    int family;
    int socktype;
    int protocol;
    size_t addrlen;
    char* canonname;
    SockAddr* addr;
    AddrInfo* next;
};

// select's sets, with room for the two sockets a wait watches.
struct SocketSet {
    unsigned int count;
    Socket sockets[2];
};

struct TimeVal {
    long seconds;
    long microseconds;
};

struct KeepAliveTimes {
    unsigned long on;
    unsigned long idleMs;
    unsigned long intervalMs;
};

// WSAStartup's record: 400 bytes on 32-bit Windows, 408 on x64; the
// service never reads it.
struct StartupData {
    alignas(8) unsigned char bytes[512];
};

// The entry points of ws2_32.dll the service calls.
struct Api {
    int(QEL_WINAPI* WSAStartup)(WORD version, StartupData* data);
    int(QEL_WINAPI* WSAGetLastError)();
    Socket(QEL_WINAPI* socket)(int family, int type, int protocol);
    int(QEL_WINAPI* closesocket)(Socket s);
    int(QEL_WINAPI* connect)(Socket s, const SockAddr* address, int length);
    int(QEL_WINAPI* bind)(Socket s, const SockAddr* address, int length);
    int(QEL_WINAPI* getsockname)(Socket s, SockAddr* address, int* length);
    int(QEL_WINAPI* ioctlsocket)(Socket s, long command, unsigned long* argument);
    int(QEL_WINAPI* send)(Socket s, const char* bytes, int length, int flags);
    int(QEL_WINAPI* recv)(Socket s, char* buffer, int length, int flags);
    int(QEL_WINAPI* setsockopt)(Socket s, int level, int name, const char* value, int length);
    int(QEL_WINAPI* getsockopt)(Socket s, int level, int name, char* value, int* length);
    int(QEL_WINAPI* shutdown)(Socket s, int how);
    int(QEL_WINAPI* select)(int ignored, SocketSet* readable, SocketSet* writable,
                            SocketSet* failed, const TimeVal* wait);
    int(QEL_WINAPI* getaddrinfo)(const char* host, const char* service, const AddrInfo* hints,
                                 AddrInfo** found);
    void(QEL_WINAPI* freeaddrinfo)(AddrInfo* found);
    int(QEL_WINAPI* WSAIoctl)(Socket s, DWORD code, void* in, DWORD inSize, void* out,
                              DWORD outSize, DWORD* returned, void* overlapped,
                              void* completion);
};

// Winsock loaded and started, once per process: the table, or null when it
// cannot be had, with `*code` saying why (the loader's or WSAStartup's
// error).
const Api* Load(DWORD* code);

}  // namespace qel_winsock

#endif  // QEL_UART_PLATFORM_WIN32_WINSOCK_H
