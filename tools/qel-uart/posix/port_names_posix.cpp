// COM numbers on Linux: QEL_UART_COM<n> names the device of COM n; without
// it COM n is /dev/ttyS<n-1>. The library resolves "\\.\COM<n>" by the same
// rule; the tool repeats it only to show and explain.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "port_names.h"

namespace tool {

Device ResolveDevice(int port) {
    const std::string variable = "QEL_UART_COM" + std::to_string(port);
    if (const char* mapped = std::getenv(variable.c_str()); mapped != nullptr && *mapped != '\0') {
        return {mapped, variable};
    }
    return {"/dev/ttyS" + std::to_string(port - 1), "default"};
}

namespace {

// Why a network line did not open: the tool tries the server once itself.
std::string WhyNoServer(const std::string& path) {
    const bool telnet = path.rfind("rfc2217://", 0) == 0;
    const std::string rest = path.substr(telnet ? 10 : 6);
    const std::string form = "give rfc2217://HOST:PORT or tcp://HOST:PORT";
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find("]:");
        if (close == std::string::npos) return "not a network path (" + form + ")";
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return "no port (" + form + ")";
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        host.find_first_of("/@?#") != std::string::npos) {
        return "not a network path (" + form + ")";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return "cannot resolve " + host + " (" + gai_strerror(rc) + ")";
    }
    std::string why = "no server answers at " + host + ":" + port;
    bool connected = false;
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              a->ai_protocol);
        if (fd < 0) continue;
        int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            socklen_t length = sizeof error;
            error = poll(&wait, 1, 2000) == 1 &&
                            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                        ? error
                        : ETIMEDOUT;
        }
        close(fd);
        if (error == 0) {
            connected = true;
        } else {
            why += " (" + std::string(std::strerror(error)) + ")";
        }
    }
    freeaddrinfo(found);
    if (!connected) return why;
    if (telnet) {
        return "the server at " + host + ":" + port +
               " does not speak the serial port control option, or hung up (busy?)";
    }
    return "the server at " + host + ":" + port + " hung up";
}

}  // namespace

// Asked only after the library has failed to open the device: looks at it
// and opens it once more to learn the reason the library's result does not
// carry.
std::string WhyNotOpen(const Device& device, int comNumber) {
    if (device.path.rfind("rfc2217://", 0) == 0 || device.path.rfind("tcp://", 0) == 0) {
        return WhyNoServer(device.path);
    }
    auto noSuchPath = [&] {
        if (device.source == "default") {
            return "no such path (set QEL_UART_COM" + std::to_string(comNumber) +
                   " to map COM" + std::to_string(comNumber) + " to a device)";
        }
        return std::string("no such path");
    };
    const std::string noPermission = "no permission (is the user in the dialout group?)";
    struct stat info {};
    if (stat(device.path.c_str(), &info) != 0) {
        if (errno == EACCES) return noPermission;
        return noSuchPath();
    }
    if (S_ISDIR(info.st_mode)) return "a directory";
    const int fd = open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENOTDIR:
                return noSuchPath();
            case EISDIR:
                return "a directory";
            case EACCES:
            case EPERM:
                return noPermission;
            case EBUSY:
                return "busy: another program has it open";
            case EIO:
            case ENXIO:
            case ENODEV:
                return "no device answers there";
            default:
                return "cannot be opened (" + std::string(std::strerror(error)) + ")";
        }
    }
    // The library opens terminals alone.
    if (!isatty(fd)) {
        close(fd);
        return "not a terminal";
    }
    // The library opens a line exclusively with an advisory lock: when that
    // lock is taken, another program holds the line.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked ? "busy: another program has it open" : "";
}

}  // namespace tool
