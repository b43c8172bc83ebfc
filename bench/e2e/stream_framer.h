// The peers' framing: bytes accumulate as they are read, and frames are cut
// from the front by the line's rule (0x7E, total length in bytes 8 and 9,
// high byte first, 12 to 1024 bytes). A byte that cannot begin a frame is
// skipped up to the next 0x7E, as a host that resynchronises would.
#ifndef QEL_UART_BENCH_STREAM_FRAMER_H
#define QEL_UART_BENCH_STREAM_FRAMER_H

#include <stddef.h>
#include <string.h>

#include "bench_frames.h"

namespace qel_bench {

class StreamFramer {
public:
    // Takes `n` bytes (at most 4096) and calls `frame(bytes, length)` for
    // every frame they complete.
    template <typename OnFrame>
    void Feed(const unsigned char* bytes, size_t n, OnFrame&& frame) {
        if (held_ + n > sizeof store_) held_ = 0;  // only without framing at all
        memcpy(store_ + held_, bytes, n);
        held_ += n;
        size_t at = 0;
        while (held_ - at >= 10) {
            const unsigned char* p = store_ + at;
            if (p[0] != kStart) {
                const void* next = memchr(p + 1, kStart, held_ - at - 1);
                at = next ? static_cast<size_t>(static_cast<const unsigned char*>(next) - store_)
                          : held_;
                continue;
            }
            const size_t length = (static_cast<size_t>(p[8]) << 8) | p[9];
            if (length < kMinFrame || length > kMaxFrame) {
                ++at;
                continue;
            }
            if (held_ - at < length) break;
            frame(p, length);
            at += length;
        }
        memmove(store_, store_ + at, held_ - at);
        held_ -= at;
    }

private:
    unsigned char store_[kMaxFrame + 4096];
    size_t held_ = 0;
};

}  // namespace qel_bench

#endif  // QEL_UART_BENCH_STREAM_FRAMER_H
