/*
 * Plays a serial device on a pseudo-terminal: the slave's path is published in an environment
 * variable for the COM number, and traffic goes through the pair.
 */
#include "pty_device.h"

#include <stdlib.h>

#include "pty_pair.h"

PtyDevice::PtyDevice(int port) : port_(port), pair_(std::make_shared<PtyPair>()) {
    master_ = pair_->MasterFd();
    slave_ = pair_->SlavePath();
    setenv(("QEL_UART_COM" + std::to_string(port)).c_str(), slave_.c_str(), 1);
}

PtyDevice::~PtyDevice() { unsetenv(("QEL_UART_COM" + std::to_string(port_)).c_str()); }

void PtyDevice::Send(const Bytes& bytes) { pair_->Send(bytes); }

Bytes PtyDevice::Receive(size_t count, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds quiet) {
    return pair_->Receive(count, timeout, quiet);
}

Bytes PtyDevice::ReceiveExactly(size_t count, std::chrono::milliseconds timeout) {
    // With the quiet time as long as the timeout, a short pause between chunks doesn't end the
    // read early.
    return Receive(count, timeout, timeout);
}

void PtyDevice::Vanish() {
    pair_->Close();
    master_ = -1;
}

void UnmapAllPorts() {
    for (int n = 1; n <= 16; ++n) {
        // Replaces existing mappings, so call it before making a PtyDevice.
        setenv(("QEL_UART_COM" + std::to_string(n)).c_str(), "/nonexistent/qel-uart-test", 1);
    }
}
