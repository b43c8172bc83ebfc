// An in-memory kernel for the microbenchmarks: the library's core linked
// against it runs its reader loop with no system call on the way.
//
// ReadFile serves prepared chunks in turn, copying each into the reader's
// buffer as a read from a line would; Sleep returns at once; waits on an
// event report it signalled once the prepared passes have all been served,
// so ReadData_Thread, called on the benchmark's own thread, returns after the
// script. Critical sections are the same recursive pthread mutexes as on the
// POSIX backend, so lock costs are the real ones.
#ifndef QEL_UART_BENCH_MEMORY_LINE_H
#define QEL_UART_BENCH_MEMORY_LINE_H

#include <stddef.h>

#include "platform/kernel.h"
#include "platform/win32/comm.h"

namespace qel_bench {

struct Chunk {
    const unsigned char* bytes;
    unsigned int length;
};

// The handle the reader reads from; every ReadFile on it serves the script.
HANDLE MemoryLine();

// The next `passes` reads serve `chunks[0..count)` in turn, from the first
// again after the last. Then waits report every event signalled. When
// `afterRead` is set, it runs with `context` after every `every`th read.
void Serve(const Chunk* chunks, size_t count, size_t passes,
           void (*afterRead)(void*) = nullptr, void* context = nullptr, size_t every = 1);

}  // namespace qel_bench

#endif  // QEL_UART_BENCH_MEMORY_LINE_H
