// Microbenchmarks of the receive path and the checksums, beside memcpy of
// the same bytes, which bounds what any code touching them can do.
//
// The receive path is driven as it runs: ReadData_Thread, called on the
// benchmark's thread over the in-memory line (memory_line.h), reads each
// prepared chunk, hands it to the frame assembler and queues the frames it
// completes. A host that keeps up is played by handing queued buffers back
// to the free list about every 64 frames, so the buffers in use stay in the
// cache as they do when the host reads frames as they come.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "line_frames.h"
#include "memory_line.h"
#include "receive/pool_queue.h"
#include "qel_uart/qel_uart.h"
#include "qel_uart/qel_uart_ext.h"

using qel_bench::Chunk;

namespace {

// Frame lengths of the mixed stream, in turn: mostly short frames, and the
// longest the reader takes in one read.
constexpr size_t kMix[] = {12, 20, 64, 128, 256, 1024};
constexpr size_t kMixCount = sizeof kMix / sizeof kMix[0];

class BenchPort : public CQel_Uart {
public:
    BenchPort() { m_hPort = qel_bench::MemoryLine(); }

    // Hands every queued buffer back to the free list, as ClosePort's
    // discard does, and counts the frames.
    void Recycle() {
        CPacketPool* pool = m_pRxPool;
        pool->Lock();
        while (QelPoolDropOldestLocked(pool)) ++recycled;
        pool->Unlock();
    }

    static void RecycleHook(void* self) { static_cast<BenchPort*>(self)->Recycle(); }

    // Reads `passes` chunks of the script through the reader loop. Unless
    // `recycleEvery` is 0, the queued buffers are handed back after every
    // `recycleEvery` reads.
    void Read(const std::vector<Chunk>& chunks, size_t passes, size_t recycleEvery) {
        qel_bench::Serve(chunks.data(), chunks.size(), passes,
                         recycleEvery ? &RecycleHook : nullptr, this, recycleEvery);
        CQel_Uart::ReadData_Thread(this);
    }

    long long recycled = 0;
};

// Chunks as the line delivers them, over bytes the script owns.
struct Script {
    Bytes stream;
    std::vector<Chunk> chunks;
    size_t frames = 0;  // frames completed by one pass over all chunks

    void Cut(const std::vector<size_t>& lengths) {
        size_t at = 0;
        for (size_t length : lengths) {
            chunks.push_back(Chunk{stream.data() + at, static_cast<unsigned int>(length)});
            at += length;
        }
    }
    size_t Size() const { return stream.size(); }
};

void AppendFrame(Bytes& stream, uint32_t seq, size_t length) {
    const size_t at = stream.size();
    stream.resize(at + length);
    PutLineFrame(stream.data() + at, length, seq, 0, length);
}

// One frame in each read.
Script WholeFrames(size_t length) {
    Script s;
    AppendFrame(s.stream, 0, length);
    s.Cut({length});
    s.frames = 1;
    return s;
}

// Each frame over `pieces` reads of equal size (the last one shorter).
Script SplitFrames(size_t length, size_t pieces) {
    Script s;
    AppendFrame(s.stream, 0, length);
    const size_t piece = (length + pieces - 1) / pieces;
    std::vector<size_t> cuts;
    for (size_t at = 0; at < length; at += piece) cuts.push_back(std::min(piece, length - at));
    s.Cut(cuts);
    s.frames = 1;
    return s;
}

// As many frames as fit in one read of 1024 bytes, back to back.
Script BackToBack(size_t length) {
    Script s;
    s.frames = kLineFrameMax / length;
    for (size_t i = 0; i < s.frames; ++i) AppendFrame(s.stream, static_cast<uint32_t>(i), length);
    s.Cut({s.stream.size()});
    return s;
}

// The end-to-end mix of frame lengths as one stream, read 1024 bytes at a
// time, so that frames straddle reads, as on a busy line.
Script Stream() {
    Script s;
    for (uint32_t seq = 0; seq < 64 * kMixCount; ++seq) {
        AppendFrame(s.stream, seq, kMix[seq % kMixCount]);
        ++s.frames;
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; at < s.stream.size(); at += kLineFrameMax) {
        cuts.push_back(std::min(kLineFrameMax, s.stream.size() - at));
    }
    s.Cut(cuts);
    return s;
}

// Runs the script through the reader in batches of whole script cycles and
// checks that every frame was completed.
void RunReader(benchmark::State& state, const Script& script) {
    BenchPort port;
    const size_t cycles = std::max<size_t>(1, 512 / script.chunks.size());
    const size_t passes = cycles * script.chunks.size();
    // About 64 frames between hand-backs, far below the pool's 2048.
    const size_t perRead = (script.frames + script.chunks.size() - 1) / script.chunks.size();
    const size_t every = std::max<size_t>(1, 64 / std::max<size_t>(1, perRead));
    for (auto _ : state) port.Read(script.chunks, passes, every);
    port.Recycle();
    const long long expected =
        static_cast<long long>(state.iterations()) * static_cast<long long>(cycles * script.frames);
    if (port.recycled != expected) {
        state.SkipWithError("the reader did not complete every frame");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cycles * script.Size()));
    state.SetItemsProcessed(expected);
}

// Both ends 64-byte aligned: the fastest copy of n bytes (a copy between
// ends of different alignment can be many times slower on some processors).
struct Aligned {
    explicit Aligned(size_t n) : bytes(static_cast<unsigned char*>(aligned_alloc(64, (n + 63) / 64 * 64))) {}
    ~Aligned() { free(bytes); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    unsigned char* bytes;
};

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Aligned from(n), to(n);
    memset(from.bytes, 0x55, n);
    for (auto _ : state) {
        memcpy(to.bytes, from.bytes, n);
        benchmark::DoNotOptimize(to.bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(12)->Arg(20)->Arg(64)->Arg(256)->Arg(1024)->Arg(65535);

void BM_AssemblerWhole(benchmark::State& state) {
    RunReader(state, WholeFrames(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AssemblerWhole)->Arg(12)->Arg(64)->Arg(256)->Arg(1024);

void BM_AssemblerSplit(benchmark::State& state) {
    RunReader(state, SplitFrames(static_cast<size_t>(state.range(0)),
                                 static_cast<size_t>(state.range(1))));
}
BENCHMARK(BM_AssemblerSplit)->Args({64, 2})->Args({256, 4})->Args({1024, 2})->Args({1024, 16});

void BM_AssemblerBackToBack(benchmark::State& state) {
    RunReader(state, BackToBack(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AssemblerBackToBack)->Arg(12)->Arg(64)->Arg(256);

void BM_AssemblerStream(benchmark::State& state) { RunReader(state, Stream()); }
BENCHMARK(BM_AssemblerStream);

// ReadPortData of queued frames: the pool is filled with 2048 frames
// (untimed), then emptied by 2048 timed calls.
void BM_ReadPortData(benchmark::State& state) {
    const Script script = WholeFrames(static_cast<size_t>(state.range(0)));
    BenchPort port;
    unsigned char out[kLineFrameMax];
    long long delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        port.Read(script.chunks, QEL_POOL_NODES, 0);
        state.ResumeTiming();
        for (int i = 0; i < QEL_POOL_NODES; ++i) {
            delivered += port.ReadPortData(out, sizeof out) != 0;
            benchmark::DoNotOptimize(out);
        }
    }
    if (delivered != static_cast<long long>(state.iterations()) * QEL_POOL_NODES) {
        state.SkipWithError("ReadPortData did not return every frame");
        return;
    }
    state.SetItemsProcessed(delivered);
    state.SetBytesProcessed(delivered * state.range(0));
}
BENCHMARK(BM_ReadPortData)->Arg(12)->Arg(64)->Arg(1024);

void BM_ReadPortDataEmpty(benchmark::State& state) {
    BenchPort port;
    unsigned char out[kLineFrameMax];
    for (auto _ : state) benchmark::DoNotOptimize(port.ReadPortData(out, sizeof out));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadPortDataEmpty);

// An enqueue and a dequeue on one thread: after each read the host takes
// every queued frame with ReadPortData.
void BM_PoolAlone(benchmark::State& state) {
    const Script script = WholeFrames(kLineFrameMin);
    BenchPort port;
    struct Host {
        BenchPort* port;
        long long delivered;
        unsigned char out[kLineFrameMax];
    } host{&port, 0, {}};
    auto drain = [](void* context) {
        auto* h = static_cast<Host*>(context);
        while (h->port->ReadPortData(h->out, sizeof h->out) != 0) ++h->delivered;
    };
    for (auto _ : state) {
        qel_bench::Serve(script.chunks.data(), 1, 1024, drain, &host);
        CQel_Uart::ReadData_Thread(&port);
    }
    drain(&host);
    if (host.delivered != static_cast<long long>(state.iterations()) * 1024) {
        state.SkipWithError("a frame was lost");
        return;
    }
    state.SetItemsProcessed(host.delivered);
}
BENCHMARK(BM_PoolAlone);

// The reader queues 32768 frames of 12 bytes while `range(0)` host threads
// take them with ReadPortData as fast as they can; the time is until every
// frame has been taken or displaced. The frames/s are those of the reader
// and the lock together, under the hardest contention a host can make.
void BM_PoolReaders(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const size_t frames = 32768;
    const Script script = WholeFrames(kLineFrameMin);
    BenchPort port;
    long long delivered = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<long long> taken{0};
        std::vector<std::thread> hosts;
        for (int r = 0; r < readers; ++r) {
            hosts.emplace_back([&] {
                unsigned char out[kLineFrameMax];
                long long mine = 0;
                for (;;) {
                    const bool last = done.load(std::memory_order_acquire);
                    if (port.ReadPortData(out, sizeof out) != 0) {
                        ++mine;
                    } else if (last) {
                        break;
                    }
                }
                taken += mine;
            });
        }
        port.Read(script.chunks, frames, 0);
        done.store(true, std::memory_order_release);
        for (auto& t : hosts) t.join();
        delivered += taken.load();
    }
    const long long sent = static_cast<long long>(state.iterations() * frames);
    state.SetItemsProcessed(sent);
    state.counters["delivered_share"] = static_cast<double>(delivered) / static_cast<double>(sent);
}
BENCHMARK(BM_PoolReaders)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// The same with every host thread taking up to 64 frames a call with
// QelUart_ReadFrames.
void BM_PoolReadersBatch(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const size_t frames = 32768;
    const Script script = WholeFrames(kLineFrameMin);
    BenchPort port;
    long long delivered = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<long long> taken{0};
        std::vector<std::thread> hosts;
        for (int r = 0; r < readers; ++r) {
            hosts.emplace_back([&] {
                std::vector<unsigned char> out(64 * kLineFrameMax);
                unsigned short lengths[64];
                long long mine = 0;
                for (;;) {
                    const bool last = done.load(std::memory_order_acquire);
                    if (unsigned long n =
                            QelUart_ReadFrames(&port, out.data(), out.size(), lengths, 64)) {
                        mine += static_cast<long long>(n);
                    } else if (last) {
                        break;
                    }
                }
                taken += mine;
            });
        }
        port.Read(script.chunks, frames, 0);
        done.store(true, std::memory_order_release);
        for (auto& t : hosts) t.join();
        delivered += taken.load();
    }
    const long long sent = static_cast<long long>(state.iterations() * frames);
    state.SetItemsProcessed(sent);
    state.counters["delivered_share"] = static_cast<double>(delivered) / static_cast<double>(sent);
}
BENCHMARK(BM_PoolReadersBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// The checksums run over the same aligned buffer as the memcpy baseline.
void Fill(Aligned& buffer, size_t n) {
    for (size_t i = 0; i < n; ++i) buffer.bytes[i] = static_cast<unsigned char>(i * 131 + 7);
}

// A build whose checksums do not give the known answers has nothing worth
// timing.
bool ChecksumsWork() {
    CQel_Uart port;
    unsigned char bytes[] = {0x01, 0x02, 0x03};
    unsigned char one[] = {0x12};
    return port.CalcCheckSum(bytes, 3) == 0x2C && port.CalcVamoCheckSum(nullptr, one, 1) == 0xFFED;
}

void BM_CalcCheckSum(benchmark::State& state) {
    if (!ChecksumsWork()) {
        state.SkipWithError("the checksums give wrong results in this build");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    Aligned bytes(n);
    Fill(bytes, n);
    CQel_Uart port;
    for (auto _ : state) {
        benchmark::DoNotOptimize(port.CalcCheckSum(bytes.bytes, static_cast<int>(n)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CalcCheckSum)->Arg(12)->Arg(64)->Arg(1024)->Arg(65535);

void BM_CalcVamoCheckSum(benchmark::State& state) {
    if (!ChecksumsWork()) {
        state.SkipWithError("the checksums give wrong results in this build");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    Aligned bytes(n);
    Fill(bytes, n);
    CQel_Uart port;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            port.CalcVamoCheckSum(nullptr, bytes.bytes, static_cast<int>(n)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CalcVamoCheckSum)->Arg(12)->Arg(64)->Arg(1024)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
