// The reader's timing as a table: each row is what a read returned and what
// the assembler and the pool looked like afterwards, against the quiet line,
// the pause and the next read's wait that must come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receive/frame_assembler.h"
#include "receive/reader_timing.h"

namespace {

TEST(ReaderTimingTest, PaceFollowsTheLineAndItsAdapter) {
    struct Row {
        DWORD baud, bits, delivery, packet, clockStep;
        DWORD charMicros, holdMs, gatherMs;
    };
    const Row rows[] = {
        // 8N2 behind an adapter with the common 16 ms latency timer that
        // hands bytes on as they come.
        {115200, 11, 16, 0, 1, 96, 19, 1},
        {9600, 11, 16, 0, 1, 1146, 22, 10},
        {600, 11, 16, 0, 1, 18334, 74, 10},
        {300, 11, 16, 0, 1, 36667, 129, 10},
        // An adapter whose latency timer was set to 1 ms, and 8N1.
        {9600, 10, 1, 0, 1, 1042, 7, 10},
        // Packets of 64 bytes: at 9600 one takes 74 ms to fill, longer than
        // the latency timer; at 115200 6.2 ms, shorter.
        {9600, 11, 16, 64, 1, 1146, 80, 10},
        {38400, 11, 16, 64, 1, 287, 22, 3},
        {115200, 11, 16, 64, 1, 96, 19, 1},
        // 32-byte packets, and a high-speed adapter's 512.
        {9600, 11, 16, 32, 1, 1146, 43, 10},
        {115200, 11, 16, 512, 1, 96, 53, 1},
        // A network line: a TCP retransmission.
        {115200, 11, 250, 0, 1, 96, 253, 1},
        // A clock that steps by 16 ms, as GetTickCount on Windows does.
        {115200, 11, 16, 0, 16, 96, 34, 1},
        // A line that reports no settings is taken as 115200 8N2.
        {0, 0, 16, 0, 1, 96, 19, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.baud) + " bit/s, delivery " + std::to_string(row.delivery) +
                     " ms, packets of " + std::to_string(row.packet) + ", clock step " +
                     std::to_string(row.clockStep));
        const QelLinePace pace = QelPaceOf(row.baud, row.bits, row.delivery, row.packet, row.clockStep);
        EXPECT_EQ(pace.charMicros, row.charMicros);
        EXPECT_EQ(pace.holdMs, row.holdMs);
        EXPECT_EQ(pace.settleMs, row.holdMs + kSettleMs);
        EXPECT_EQ(pace.gatherMs, row.gatherMs);
    }
}

// One read and what follows it.
struct Row {
    QelReadResult result;
    DWORD count;
    DWORD now;
    bool waitsForQuiet;  // before the read
    QelReceiveView after;
    // Expected:
    QelLineSilence silence;
    DWORD pause;
    DWORD readWait;
    bool hangUp = false;
    bool refresh = false;
    bool holds = false;  // before the read: the assembler holds bytes
};

struct Scenario {
    std::string name;
    bool waiting;
    QelLinePace pace;
    DWORD firstWait;
    std::vector<Row> rows;
};

const QelReceiveView kIdle = {false, false, 0, false};
// A frame held in part that lacks `n` bytes.
QelReceiveView Lacking(unsigned int n) { return {true, true, n, false}; }
// Bytes held that the line went quiet in: only the settle bound is left.
const QelReceiveView kHeldThroughQuiet = {false, true, 0, false};
const QelLineSilence A = kLineActive;
const QelLineSilence Q = kLineQuiet;
const QelLineSilence S = kLineSettled;
const DWORD kLong = 60000;

std::vector<Scenario> Scenarios() {
    const QelLinePace fast = QelPaceOf(115200, 11, 16, 0, 1);  // hold 19, gather 1
    const QelLinePace slow = QelPaceOf(9600, 11, 16, 0, 1);    // hold 22, gather 10
    return {
        {"a waiting reader at a start: the hold, then the quiet line, then an idle wait",
         true, fast, 19,
         {{kReadNothing, 0, 1019, true, kIdle, Q, 0, kLong}}},
        {"a waiting reader holds a frame over the gaps its adapter explains",
         true, slow, 22,
         {{kReadNothing, 0, 1022, true, kIdle, Q, 0, kLong},
          // 14 bytes at a 16 ms tick: a frame of 100 held in part. The line
          // cannot have delivered the rest yet: a nap of at most 5 ms.
          {kReadBytes, 14, 5000, false, Lacking(86), A, 5, 17},
          // The next tick's bytes came in time: no quiet line.
          {kReadBytes, 14, 5016, true, Lacking(72), A, 5, 17},
          // A wait that ended at 16 ms without bytes is no quiet line yet...
          {kReadNothing, 0, 5032, true, Lacking(72), A, 0, 6},
          // ... one that ended at the hold is.
          {kReadNothing, 0, 5038, true, kIdle, Q, 0, kLong}}},
        {"the last bytes of a frame are never held back",
         true, slow, 22,
         // Byte by byte at 9600: one byte lacking, no nap and no gather.
         {{kReadBytes, 1, 2000, true, Lacking(1), A, 0, 22},
          // Nothing held: a gather after a few bytes; a frame needs 12.
          {kReadBytes, 1, 2001, true, kIdle, A, 10, kLong},
          // Nothing held after many bytes: the next wait at once.
          {kReadBytes, 100, 2100, false, kIdle, A, 0, kLong}}},
        {"a line faster than its rate is read at once",
         true, slow, 22,
         // 1000 bytes in 2 ms at 9600 bit/s: a pseudo-terminal or a buffer.
         {{kReadBytes, 1000, 1002, true, Lacking(500), A, 0, 22},
          // After a full read, too.
          {kReadBytes, 1024, 1003, true, Lacking(500), A, 0, 22},
          {kReadBytes, 20, 1003, true, Lacking(480), A, 0, 22}}},
        {"a nearly full pool holds the line back a moment",
         true, fast, 19,
         {{kReadBytes, 200, 3000, true, {true, true, 100, true}, A, 1, 18}}},
        {"waits that stop waiting are set afresh after a pause",
         true, fast, 19,
         {{kReadNothing, 0, 1019, true, kIdle, Q, 0, kLong},
          {kReadNothing, 0, 1019, false, kIdle, A, 0, kLong},
          {kReadNothing, 0, 1019, false, kIdle, A, 10, kLong, false, true}}},
        {"a failed read: a pause, then a hang-up unless stopped",
         true, fast, 19,
         {{kReadFailed, 0, 1005, true, {true, false, 0, false}, A, 10, 4, true}}},
        {"a frame held through a quiet line: a wait to the settle bound, then the bytes are given up",
         true, slow, 22,
         {{kReadBytes, 30, 5000, false, Lacking(70), A, 5, 17},
          // The hold passes: a quiet line, and the frame is still held.
          {kReadNothing, 0, 5022, true, kHeldThroughQuiet, Q, 0, 2000, false, false, true},
          // A wait that ends before the settle bound settles nothing...
          {kReadNothing, 0, 6000, false, kHeldThroughQuiet, A, 0, 1022, false, false, true},
          // ... one that lasted to it gives the bytes up.
          {kReadNothing, 0, 7022, false, kIdle, S, 0, kLong, false, false, true}}},
        {"a polling reader: 10 ms between reads, none after a full one, 1 after a burst",
         false, fast, 0,
         {{kReadBytes, 1024, 1000, true, Lacking(10), A, 0, 0},
          {kReadBytes, 1024, 1000, true, Lacking(10), A, 0, 0},
          {kReadBytes, 300, 1001, true, kIdle, A, 1, 0},
          {kReadNothing, 0, 1011, false, kIdle, A, 10, 0},
          {kReadBytes, 5, 1021, false, Lacking(15), A, 10, 0},
          // The quiet line shows once the hold has passed between two reads.
          {kReadNothing, 0, 1031, true, Lacking(15), A, 10, 0},
          {kReadNothing, 0, 1041, true, kIdle, Q, 10, 0},
          {kReadFailed, 0, 1051, false, kIdle, A, 10, 0, true}}},
    };
}

TEST(ReaderTimingTest, Scenarios) {
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        QelReaderTiming t = QelStartTiming(s.waiting, kLong, s.pace, 1000);
        EXPECT_EQ(QelFirstStep(t).readWait, s.firstWait);
        for (size_t i = 0; i < s.rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i + 1));
            const Row& row = s.rows[i];
            EXPECT_EQ(QelReadDone(t, row.result, row.count, row.now, row.waitsForQuiet, row.holds),
                      row.silence);
            const QelReaderStep step = QelAfterRead(t, row.result, row.count, row.now, row.after);
            EXPECT_EQ(step.pause, row.pause);
            EXPECT_EQ(step.readWait, row.readWait);
            EXPECT_EQ(step.hangUp, row.hangUp);
            EXPECT_EQ(step.refreshTimeouts, row.refresh);
        }
    }
}

}  // namespace
