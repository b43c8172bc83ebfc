// COM numbers on Linux: QEL_UART_COM<n> names the device of COM n; without
// it COM n is /dev/ttyS<n-1>. The library resolves "\\.\COM<n>" by the same
// rule; the tool repeats it only to show and explain.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

// Asked only after the library has failed to open the device: looks at it
// and opens it once more to learn the reason the library's result does not
// carry.
std::string WhyNotOpen(const Device& device, int comNumber) {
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
