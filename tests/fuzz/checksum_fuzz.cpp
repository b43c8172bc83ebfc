// Fuzzes the four checksum operations with arbitrary lengths and contents,
// each buffer placed against a page that may not be touched: right before the
// page behind it, or right behind the page before it. A read of any byte that
// the caller did not give ends the run with a fault. The results are checked
// against the checksums computed here from their definitions.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <qel_uart/qel_uart.h>

namespace {

[[noreturn]] void Fail(const char* what, long a, long b) {
    fprintf(stderr, "checksum_fuzz: %s (%ld, %ld)\n", what, a, b);
    abort();
}

// Room for the longest Lesk frame (65535 bytes) and a Vamo frame of 12 bytes
// and as many payload bytes, between two pages that fault when touched.
class Guarded {
public:
    Guarded() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        room_ = (65535 + 12 + page_ - 1) / page_ * page_;
        void* block = mmap(nullptr, room_ + 2 * page_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) Fail("no memory", 0, 0);
        base_ = static_cast<unsigned char*>(block);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + room_, page_, PROT_NONE);
    }

    // `size` bytes filled from `fill`, cyclically; against the page behind
    // them, or (`atStart`) against the page before them.
    unsigned char* Place(size_t size, bool atStart, const uint8_t* fill, size_t fillSize) {
        unsigned char* at = atStart ? base_ + page_ : base_ + page_ + room_ - size;
        for (size_t i = 0; i < size; ++i) at[i] = fillSize > 0 ? fill[i % fillSize] : 0;
        return at;
    }

private:
    size_t page_ = 0;
    size_t room_ = 0;
    unsigned char* base_ = nullptr;
};

unsigned char Lesk(const unsigned char* bytes, long count) {
    unsigned sum = 0;
    for (long i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<unsigned char>(0x32u - sum);
}

unsigned short Vamo(const unsigned char* header, const unsigned char* payload, long count) {
    uint32_t acc = 0;
    if (header != nullptr) {
        for (int i = 0; i < 12; i += 2) acc += header[i] | (uint32_t{header[i + 1]} << 8);
    }
    for (long i = 0; i + 1 < count; i += 2) acc += payload[i] | (uint32_t{payload[i + 1]} << 8);
    if (count > 0 && count % 2 == 1) acc += payload[count - 1];
    uint32_t t = (acc >> 16) + (acc & 0xFFFF);
    t += t >> 16;
    return static_cast<unsigned short>(~t);
}

}  // namespace

// Input: byte 0 picks the operation (bits 0-1), the placement (bit 2), a
// null header for CalcVamoCheckSum (bit 3) and a negative count (bit 4);
// bytes 1 and 2 are the count, high first; the rest fills the buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static Guarded* const frames = new Guarded();
    static Guarded* const headers = new Guarded();
    static CQel_Uart* const port = new CQel_Uart();
    const int op = data[0] & 3;
    const bool atStart = (data[0] & 4) != 0;
    const bool nullHeader = (data[0] & 8) != 0;
    int count = (data[1] << 8) | data[2];
    if (data[0] & 16) count = count == 0 ? -2147483647 - 1 : -count;
    const uint8_t* fill = data + 3;
    const size_t fillSize = size - 3;
    const size_t bytes = count > 0 ? static_cast<size_t>(count) : 0;

    switch (op) {
        case 0: {
            unsigned char* buffer = frames->Place(bytes, atStart, fill, fillSize);
            const unsigned char got = port->CalcCheckSum(buffer, count);
            const unsigned char want = Lesk(buffer, count);
            if (got != want) Fail("CalcCheckSum", got, want);
            break;
        }
        case 1: {
            unsigned char* frame = frames->Place(bytes, atStart, fill, fillSize);
            const int good = port->Check_Lesk(frame, count);
            if (good != 0 && good != 1) Fail("Check_Lesk answers neither 0 nor 1", good, count);
            // A frame passes only with the checksum of bytes 13 to L-7 in its
            // last byte; the marker byte's place, and the answer for frames
            // shorter than 19 bytes, are the library's own choice.
            if (good == 1 && count >= 19 && frame[count - 1] != Lesk(frame + 13, count - 19)) {
                Fail("Check_Lesk passes a frame with a wrong checksum", count, 0);
            }
            break;
        }
        case 2: {
            unsigned char* header =
                nullHeader ? nullptr : headers->Place(12, atStart, fill + fillSize / 2,
                                                      fillSize - fillSize / 2);
            unsigned char* payload = frames->Place(bytes, atStart, fill, fillSize);
            const unsigned short got = port->CalcVamoCheckSum(header, payload, count);
            const unsigned short want = Vamo(header, payload, count);
            if (got != want) Fail("CalcVamoCheckSum", got, want);
            break;
        }
        default: {
            unsigned char* frame = frames->Place(12 + bytes, atStart, fill, fillSize);
            const int good = port->Check_Vamo(frame, count);
            const int want = Vamo(frame, frame + 12, count) == 0 ? 1 : 0;
            if (good != want) Fail("Check_Vamo", good, want);
            break;
        }
    }
    return 0;
}
