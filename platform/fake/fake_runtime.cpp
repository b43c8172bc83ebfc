// The fake's memory, whose live blocks it counts, and debugger output,
// which it records.
#include <stdlib.h>

#include "platform/fake/fake_state.h"
#include "platform/core_primitives.h"

using namespace qel_fake;

// Null text is recorded as an empty string, so it still counts as a line.
void QEL_WINAPI OutputDebugStringA(LPCSTR text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::OutputDebugStringA};
    call.text = text != nullptr ? text : "";
    Record(std::move(call));
}

void* QelAlloc(size_t bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    Call call{Op::Alloc};
    call.blockSize = static_cast<DWORD>(bytes);
    call.ok = !ShouldFail(Op::Alloc);
    void* block = call.ok ? malloc(bytes) : nullptr;
    // Set again from the result, so a null from malloc is recorded as a failure just like a
    // scripted one.
    call.ok = block != nullptr;
    if (block != nullptr) S().blocks.insert(block);
    Record(std::move(call));
    return block;
}

void QelFree(void* block) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Erased before the free: afterwards another thread could be given the same address, and
        // its new entry would be lost.
        S().blocks.erase(block);
    }
    free(block);
}

