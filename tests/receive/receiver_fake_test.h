// Fixture of the receive tests on the scripted fake: COM1 is there, the
// reader ends once its script is read, and each test makes its port object
// on the line when it has arranged what it needs.
#ifndef QEL_UART_TESTS_RECEIVER_FAKE_TEST_H
#define QEL_UART_TESTS_RECEIVER_FAKE_TEST_H

#include <memory>

#include "fake_test.h"
#include "receiver_probe.h"

class ReceiverFakeTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort("\\\\.\\COM1");
        fake().StopWhenReadsDone(true);
    }
    void TearDown() override {
        port_.reset();
        FakeTest::TearDown();
    }

    // A fresh port object (after any failure the test has arranged for its
    // construction) with the line open; it replaces the one made before.
    ReceiverProbe& NewPort() {
        port_.reset();
        port_ = std::make_unique<ReceiverProbe>();
        char path[] = "\\\\.\\COM1";
        EXPECT_EQ(port_->Open(path), 1);
        return *port_;
    }

    std::unique_ptr<ReceiverProbe> port_;
};

#endif  // QEL_UART_TESTS_RECEIVER_FAKE_TEST_H
