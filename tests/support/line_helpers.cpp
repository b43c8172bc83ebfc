// The portable helpers of line-level tests, shared by every PtyDevice
// implementation.
#include <thread>

#include "pty_device.h"

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Checks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Bytes MakeFrame(size_t length, unsigned char seed) {
    Bytes frame(length);
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<unsigned char>(seed + i * 7);
    frame[0] = 0x7E;
    // The length goes in high byte first: 300 gives 1 and 44. Frames under 10 bytes have no room
    // for it and keep only the pattern after the first byte.
    if (length > 9) {
        frame[8] = static_cast<unsigned char>(length >> 8);
        frame[9] = static_cast<unsigned char>(length & 0xFF);
    }
    return frame;
}

// `length` must be at least 10, because bytes 8 and 9 are written without a check.
Bytes RandomFrame(std::mt19937& rng, size_t length) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes frame(length);
    for (unsigned char& b : frame) b = static_cast<unsigned char>(byte(rng));
    frame[0] = 0x7E;
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
    return frame;
}
