// The device of a line-level test under Wine, through real Win32 serial calls.
//
// The Wine session (tests/wine/session.sh) joins COM n, which the library
// opens, to COM m through a pseudo-terminal pair and names m in
// QEL_UART_DEVICE_COM<n>. PtyDevice(n) opens COM m and plays the device there.
// The pairs outlive a test, so the constructor first drops whatever an
// earlier test left on either end. Vanish and UnmapAllPorts act on Linux
// ptys and the environment's port mapping; only the POSIX tests use them, and
// they have no Win32 form.
#include <stdlib.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "platform/kernel.h"
#include "platform/win32/comm.h"
#include "pty_device.h"

namespace {

std::map<const PtyDevice*, HANDLE>& DeviceHandles() {
    static std::map<const PtyDevice*, HANDLE> handles;
    return handles;
}

std::string ComPath(int port) { return "\\\\.\\COM" + std::to_string(port); }

// Opens a COM port with reads that return at once with what has arrived.
HANDLE OpenLine(const std::string& path) {
    HANDLE line = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (line == INVALID_HANDLE_VALUE) return line;
    COMMTIMEOUTS immediate = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(line, &immediate);
    return line;
}

// Reads and drops bytes until the line has been quiet for a while.
void Drain(HANDLE line) {
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(20)) {
        unsigned char sink[4096];
        DWORD got = 0;
        ReadFile(line, sink, sizeof sink, &got, nullptr);
        if (got != 0) {
            quiet_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

HANDLE Device(const PtyDevice* device) { return DeviceHandles().at(device); }

}  // namespace

PtyDevice::PtyDevice(int port) : port_(port) {
    std::string variable = "QEL_UART_DEVICE_COM" + std::to_string(port);
    const char* device_port = getenv(variable.c_str());
    if (device_port == nullptr) {
        throw std::runtime_error("COM" + std::to_string(port) + " has no device side (" +
                                 variable + "): run inside tests/wine/session.sh");
    }
    slave_ = ComPath(port);
    HANDLE device = OpenLine(ComPath(atoi(device_port)));
    if (device == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open COM" + std::string(device_port));
    }
    // Wine does not enforce exclusive opens of serial lines, so the library's
    // end can be opened here as well, even if the test holds it already.
    HANDLE library_end = OpenLine(slave_);
    if (library_end != INVALID_HANDLE_VALUE) {
        Drain(library_end);
        CloseHandle(library_end);
    }
    Drain(device);
    DeviceHandles()[this] = device;
}

PtyDevice::~PtyDevice() {
    CloseHandle(Device(this));
    DeviceHandles().erase(this);
}

void PtyDevice::Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        if (!WriteFile(Device(this), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &put, nullptr)) {
            throw std::runtime_error("device write failed");
        }
        done += put;
    }
}

Bytes PtyDevice::Receive(size_t count, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds quiet) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        unsigned char buffer[4096];
        DWORD want = static_cast<DWORD>(std::min(sizeof buffer, count - got.size()));
        DWORD n = 0;
        ReadFile(Device(this), buffer, want, &n, nullptr);
        if (n != 0) {
            got.insert(got.end(), buffer, buffer + n);
            deadline = std::chrono::steady_clock::now() + quiet;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

Bytes PtyDevice::ReceiveExactly(size_t count, std::chrono::milliseconds timeout) {
    return Receive(count, timeout, timeout);
}
