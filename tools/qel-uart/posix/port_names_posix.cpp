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

// Asked only after the library has failed to open the device: opens it once
// more to learn the reason the library's result does not carry.
std::string WhyNotOpen(const Device& device, int comNumber) {
    const int fd = open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENOTDIR:
                if (device.source == "default") {
                    return "no such device (set QEL_UART_COM" + std::to_string(comNumber) +
                           " to map it to one)";
                }
                return "no such device";
            case EACCES:
            case EPERM:
                return "permission denied (is the user in the dialout group?)";
            case EBUSY:
                return "busy: another program has it open";
            case EIO:
            case ENXIO:
            case ENODEV:
                return "no device answers there (" + std::string(std::strerror(error)) + ")";
            default:
                return std::strerror(error);
        }
    }
    // The library opens terminals alone.
    if (!isatty(fd)) {
        close(fd);
        return "not a terminal (no serial line)";
    }
    // The library opens a line exclusively with an advisory lock: when that
    // lock is taken, another program holds the line.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked ? "busy: another program has it open" : "could not be opened";
}

}  // namespace tool
