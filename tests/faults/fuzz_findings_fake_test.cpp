// What the fuzz targets found, replayed on every build as plain tests: the
// chunk sequences that once made the receive path hand out a wrong frame.
#include <gtest/gtest.h>

#include "fake_test.h"
#include "receive/frame_assembler.h"
#include "port_probe.h"

namespace {

using Bytes = std::vector<unsigned char>;

class FuzzFindings : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake().AddPort("\\\\.\\COM1");
    }

    // Runs the reader over `chunks`, one per pass, and returns every frame
    // it queued.
    std::vector<Bytes> Receive(const std::vector<Bytes>& chunks) {
        PortProbe port;
        char path[] = "\\\\.\\COM1";
        EXPECT_EQ(port.Open(path), 1);
        // A quiet line first: the reader is in step when the bytes come.
        fake().QueueRead({}, 100);
        for (const Bytes& chunk : chunks) fake().QueueRead(chunk);
        // And quiet behind them: a frame found by search is confirmed.
        fake().QueueRead({}, 100);
        fake().StopWhenReadsDone(true);
        CQel_Uart::ReadData_Thread(&port);
        std::vector<Bytes> frames;
        unsigned char buffer[1024];
        while (unsigned short n = port.ReadPortData(buffer, sizeof buffer)) {
            frames.emplace_back(buffer, buffer + n);
        }
        return frames;
    }
};

TEST_F(FuzzFindings, AStartWhoseLengthFieldWasCutOffNeverCompletes) {
    // A chunk that begins a frame declaring fewer than 10 bytes: the frame is
    // cut to its declared bytes, which no longer hold the length field. The
    // bytes that follow on the line must not supply a new length and turn
    // the held start into a frame that the line never carried.
    const Bytes declares1 = {0x7E, 0x22, 0x22, 0x22, 0x22, 0x00, 0x08, 0x00, 0x00, 0x01, 0, 0};
    const Bytes frame12 = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x0C, 0xAA, 0xBB};
    for (unsigned declared = 1; declared < 10; ++declared) {
        SCOPED_TRACE("declared length " + std::to_string(declared));
        fake().Reset();
        SetUp();
        Bytes start = declares1;
        start[9] = static_cast<unsigned char>(declared);
        // Behind the held start, bytes that would make it a frame of 12
        // declaring 12.
        Bytes rest(12 - declared, 0x33);
        if (declared < 9) rest[8 - declared] = 0x00;
        rest[9 - declared] = 0x0C;
        // The same bytes in one read and in reads of one byte each.
        EXPECT_EQ(Receive({start, rest, frame12}), std::vector<Bytes>{frame12});
        std::vector<Bytes> chunks = {start};
        for (unsigned char byte : rest) chunks.push_back(Bytes{byte});
        chunks.push_back(frame12);
        fake().Reset();
        SetUp();
        EXPECT_EQ(Receive(chunks), std::vector<Bytes>{frame12});
    }
}

}  // namespace
