// Fixture for tests on the scripted fake backend: every test starts from a
// fake with no ports, scripts, failures or records.
#ifndef QEL_UART_TESTS_FAKE_TEST_H
#define QEL_UART_TESTS_FAKE_TEST_H

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { qel_fake::Fake().Reset(); }
    void TearDown() override { qel_fake::Fake().Reset(); }

    qel_fake::Platform& fake() { return qel_fake::Fake(); }
};

#endif  // QEL_UART_TESTS_FAKE_TEST_H
