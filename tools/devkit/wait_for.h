// Polls a condition until it holds or a deadline passes, and tells how long
// something took on the monotonic clock.
#ifndef QEL_DEVKIT_WAIT_FOR_H
#define QEL_DEVKIT_WAIT_FOR_H

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` until it holds or `timeout` has passed; returns its last value.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Milliseconds from `start` to now on the steady clock.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

#endif  // QEL_DEVKIT_WAIT_FOR_H
