// COM numbers on Windows: COM n is the device "\\.\COM<n>" itself.
#include <windows.h>

#include "port_names.h"

namespace tool {

Device ResolveDevice(int port) { return {"\\\\.\\COM" + std::to_string(port), "default"}; }

// Asked only after the library has failed to open the device: looks at it
// and opens it once more to learn the reason the library's result does not
// carry.
std::string WhyNotOpen(const Device& device, int) {
    const DWORD attributes = GetFileAttributesA(device.path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return "a directory";
    }
    HANDLE probe = CreateFileA(device.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        const bool serial = GetCommState(probe, &dcb) != 0;
        CloseHandle(probe);
        return serial ? "" : "not a terminal";
    }
    const DWORD error = GetLastError();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return "no such path";
        // A COM port is opened by one program at a time: a second open is
        // denied while another holds it.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return "busy: another program has it open";
        default:
            return "cannot be opened (system error " + std::to_string(error) + ")";
    }
}

}  // namespace tool
