// A port object for the receive tests: counts the assembler's resend
// requests, which reach it through the virtual WritePortData, and shows the
// reader's done flag.
#ifndef QEL_UART_TESTS_RECEIVER_PROBE_H
#define QEL_UART_TESTS_RECEIVER_PROBE_H

#include <atomic>
#include <functional>
#include <vector>

#include "port_probe.h"
#include "line_frames.h"

class ReceiverProbe : public PortProbe {
public:
    // The reader may call the override until it is stopped, so the derived
    // part stops it before it goes.
    ~ReceiverProbe() override { ClosePort(); }

    unsigned short WritePortData(unsigned char* data, unsigned long length) override {
        if (data == nullptr && length == 0) {
            if (onResend) onResend();
            resends.fetch_add(1);
        } else {
            otherWrites.fetch_add(1);
        }
        return CQel_Uart::WritePortData(data, length);
    }

    int ReaderDone() const { return __atomic_load_n(&m_bReadThreadDone, __ATOMIC_ACQUIRE); }

    // Takes every queued frame, oldest first.
    std::vector<Bytes> TakeAll() {
        std::vector<Bytes> frames;
        unsigned char buffer[1024];
        while (unsigned short n = ReadPortData(buffer, sizeof buffer)) {
            frames.emplace_back(buffer, buffer + n);
        }
        return frames;
    }

    std::atomic<int> resends{0};
    std::atomic<int> otherWrites{0};
    // Runs on the reader thread inside each resend request; set it before
    // the reader starts.
    std::function<void()> onResend;
};

#endif  // QEL_UART_TESTS_RECEIVER_PROBE_H
