// Host threads that call ReadPortData until told to stop and the queue is
// empty, each keeping the sequence numbers (see line_frames.h) it got, in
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

// How the host threads read. Set what a test needs:
//   HostReaders readers(port, HostReaderOptions().Threads(4).StartWhen(go));
struct HostReaderOptions {
    int threads = 1;
    // When set, the threads make their first read only once it holds.
    const std::atomic<bool>* start = nullptr;
    // Thread 0 passes no length, as hosts written before the length was used
    // do; its 1024-byte buffer takes every frame.
    bool firstPassesNoLength = false;

    HostReaderOptions& Threads(int n) {
        threads = n;
        return *this;
    }
    HostReaderOptions& StartWhen(const std::atomic<bool>& flag) {
        start = &flag;
        return *this;
    }
    HostReaderOptions& FirstPassesNoLength() {
        firstPassesNoLength = true;
        return *this;
    }
};

class HostReaders {
public:
    HostReaders(CQel_Uart& port, const HostReaderOptions& options)
        : seqs_(static_cast<size_t>(options.threads)) {
        for (int r = 0; r < options.threads; ++r) {
            const bool noLength = options.firstPassesNoLength && r == 0;
            threads_.emplace_back([this, &port, r, noLength, start = options.start] {
                WaitToStart(start);
                Read(port, noLength ? 0 : 1024, seqs_[static_cast<size_t>(r)]);
            });
        }
    }
    ~HostReaders() { Join(); }
    HostReaders(const HostReaders&) = delete;
    HostReaders& operator=(const HostReaders&) = delete;

    // Frames taken so far, intact or not.
    long Taken() const { return taken_; }
    // The highest sequence number of an intact frame taken so far, or -1.
    long long Newest() const { return newest_; }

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
    // A thread that finds nothing queued waits this long before it asks
    // again, so that on a small machine it leaves the reader room to run.
    static constexpr std::chrono::microseconds kIdle{50};

    void WaitToStart(const std::atomic<bool>* start) const {
        while (start != nullptr && !*start && !stop_) std::this_thread::sleep_for(kIdle);
    }

    void Read(CQel_Uart& port, unsigned long length, std::vector<long long>& mine) {
        unsigned char buffer[1024];
        for (;;) {
            const bool last = stop_;
            unsigned short n = port.ReadPortData(buffer, length);
            if (n != 0) {
                Keep(LineFrameSeq(buffer, n), mine);
            } else if (last) {
                return;
            } else {
                std::this_thread::sleep_for(kIdle);
            }
        }
    }

    void Keep(long long seq, std::vector<long long>& mine) {
        mine.push_back(seq);
        ++taken_;
        long long seen = newest_;
        while (seq > seen && !newest_.compare_exchange_weak(seen, seq)) {
        }
    }

    std::vector<std::vector<long long>> seqs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> taken_{0};
    std::atomic<long long> newest_{-1};
};

#endif  // QEL_UART_TESTS_HOST_READERS_H
