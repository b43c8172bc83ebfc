// Host threads that call ReadPortData until told to stop and the queue is
// empty, each keeping the sequence numbers (see stress_support.h) it got, in
// order. Used by the concurrency and stress tests.
#ifndef QEL_UART_TESTS_HOST_READERS_H
#define QEL_UART_TESTS_HOST_READERS_H

#include <gtest/gtest.h>
#include <qel_uart/qel_uart.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "stress_support.h"

class HostReaders {
public:
    HostReaders(CQel_Uart& port, int count) : seqs_(static_cast<size_t>(count)) {
        for (int r = 0; r < count; ++r) {
            threads_.emplace_back([this, &port, r] {
                std::vector<long long>& mine = seqs_[static_cast<size_t>(r)];
                unsigned char buffer[1024];
                for (;;) {
                    const bool last = stop_;
                    unsigned short n = port.ReadPortData(buffer, sizeof buffer);
                    if (n != 0) {
                        mine.push_back(LineFrameSeq(buffer, n));
                        ++taken_;
                    } else if (last) {
                        return;
                    } else {
                        // Nothing queued: leave the reader room to run on a
                        // small machine before asking again.
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                }
            });
        }
    }
    ~HostReaders() { Join(); }
    HostReaders(const HostReaders&) = delete;
    HostReaders& operator=(const HostReaders&) = delete;

    long Taken() const { return taken_; }

    // Stops the threads once the queue is empty; returns every number got,
    // after checking that each frame was intact, came out once, and came to
    // its thread in the order it was sent.
    std::set<long long> Join() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        std::set<long long> all;
        for (const std::vector<long long>& mine : seqs_) {
            for (size_t i = 0; i < mine.size(); ++i) {
                EXPECT_GE(mine[i], 0) << "a corrupt frame";
                if (i > 0) {
                    EXPECT_GT(mine[i], mine[i - 1]) << "frames out of order";
                }
                EXPECT_TRUE(all.insert(mine[i]).second) << "frame " << mine[i] << " twice";
            }
        }
        return all;
    }

private:
    std::vector<std::vector<long long>> seqs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> taken_{0};
};

#endif  // QEL_UART_TESTS_HOST_READERS_H
