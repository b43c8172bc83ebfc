// The module entry point.
#include <gtest/gtest.h>

#include "fake_test.h"
#include "platform/kernel.h"

namespace {

class EntryTest : public FakeTest {};

TEST_F(EntryTest, EveryLoaderCallWritesTheLineAndSucceeds) {
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                         DLL_PROCESS_DETACH}) {
        // Windows fails the load if process attach returns 0; it ignores the result for the other
        // three reasons.
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << reason;
    }
    // One line for each of the four calls above, so a missing or extra line fails.
    EXPECT_EQ(fake().DebugLines(),
              std::vector<std::string>(4, "send send  data\r\n"));
}

}  // namespace
