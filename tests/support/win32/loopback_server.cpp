#include "loopback_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>

namespace {

const uintptr_t kNone = static_cast<uintptr_t>(INVALID_SOCKET);

void Started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

[[noreturn]] void Failed(const std::string& what) {
    throw std::runtime_error(what + " failed: Winsock error " + std::to_string(WSAGetLastError()));
}

// A socket bound to 127.0.0.1 on a free port, and the port.
SOCKET BoundSocket(int* port) {
    Started();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) Failed("socket");
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        closesocket(s);
        Failed("bind");
    }
    *port = ntohs(at.sin_port);
    return s;
}

// Whether `s` becomes readable (or writable) within `ms`.
bool Ready(SOCKET s, bool write, long ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait = {ms / 1000, (ms % 1000) * 1000};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) == 1;
}

long MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

}  // namespace

LoopbackServer::LoopbackServer() : listener_(kNone), connection_(kNone) {
    SOCKET s = BoundSocket(&port_);
    if (listen(s, 4) != 0) {
        closesocket(s);
        Failed("listen");
    }
    listener_ = static_cast<uintptr_t>(s);
}

LoopbackServer::~LoopbackServer() {
    CloseConnection();
    StopListening();
}

bool LoopbackServer::Accept(std::chrono::milliseconds timeout) {
    CloseConnection();
    const SOCKET listener = static_cast<SOCKET>(listener_);
    if (listener_ == kNone || !Ready(listener, false, static_cast<long>(timeout.count()))) {
        return false;
    }
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    connection_ = static_cast<uintptr_t>(s);
    return true;
}

bool LoopbackServer::Send(const std::vector<uint8_t>& bytes) {
    const SOCKET s = static_cast<SOCKET>(connection_);
    size_t done = 0;
    while (done < bytes.size()) {
        const int put = send(s, reinterpret_cast<const char*>(bytes.data() + done),
                             static_cast<int>(bytes.size() - done), 0);
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

std::vector<uint8_t> LoopbackServer::Receive(size_t count, std::chrono::milliseconds timeout) {
    const SOCKET s = static_cast<SOCKET>(connection_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> got;
    while (got.size() < count && Ready(s, false, MsLeft(deadline))) {
        char buffer[4096];
        const size_t want = std::min(sizeof buffer, count - got.size());
        const int n = recv(s, buffer, static_cast<int>(want), 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

size_t LoopbackServer::Drain(size_t most, std::chrono::milliseconds timeout) {
    return Receive(most, timeout).size();
}

void LoopbackServer::CloseConnection() {
    if (connection_ == kNone) return;
    closesocket(static_cast<SOCKET>(connection_));
    connection_ = kNone;
}

void LoopbackServer::StopListening() {
    if (listener_ == kNone) return;
    closesocket(static_cast<SOCKET>(listener_));
    listener_ = kNone;
}

int LoopbackServer::RefusingPort() {
    int port = 0;
    closesocket(BoundSocket(&port));
    return port;
}
