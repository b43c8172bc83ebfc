// COM numbers on Windows: COM n is the device "\\.\COM<n>" itself.
#include <windows.h>

#include "port_names.h"

namespace tool {

Device ResolveDevice(int port) { return {"\\\\.\\COM" + std::to_string(port), "default"}; }

// Asked only after the library has failed to open the device: opens it once
// more to learn the reason the library's result does not carry.
std::string WhyNotOpen(const Device& device, int) {
    HANDLE probe = CreateFileA(device.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return "could not be opened";
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such device";
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return "busy: another program has it open";
        default:
            return "could not be opened (error " + std::to_string(GetLastError()) + ")";
    }
}

}  // namespace tool
