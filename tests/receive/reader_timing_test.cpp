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
        DWORD baud, bits, delivery, clockStep;
        DWORD charMicros, holdMs, gatherMs;
    };
    const Row rows[] = {
        // 8N2 behind an adapter with the common 16 ms latency timer.
        {115200, 11, 16, 1, 96, 19, 1},
        {9600, 11, 16, 1, 1146, 22, 10},
        {600, 11, 16, 1, 18334, 74, 10},
        {300, 11, 16, 1, 36667, 129, 10},
        // An adapter whose latency timer was set to 1 ms, and 8N1.
        {9600, 10, 1, 1, 1042, 7, 10},
        // A clock that steps by 16 ms, as GetTickCount on Windows does.
        {115200, 11, 16, 16, 96, 34, 1},
        // A line that reports no settings is taken as 115200 8N2.
        {0, 0, 16, 1, 96, 19, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.baud) + " bit/s, delivery " + std::to_string(row.delivery) +
                     " ms, clock step " + std::to_string(row.clockStep));
        const QelLinePace pace = QelPaceOf(row.baud, row.bits, row.delivery, row.clockStep);
        EXPECT_EQ(pace.charMicros, row.charMicros);
        EXPECT_EQ(pace.holdMs, row.holdMs);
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
    bool quiet;
    DWORD pause;
    DWORD readWait;
    bool hangUp = false;
    bool refresh = false;
};

struct Scenario {
    std::string name;
    bool waiting;
    QelLinePace pace;
    DWORD firstWait;
    std::vector<Row> rows;
};

const QelReceiveView kIdle = {false, 0, false};
// A frame held in part that lacks `n` bytes.
QelReceiveView Lacking(unsigned int n) { return {true, n, false}; }
const DWORD kLong = 60000;

std::vector<Scenario> Scenarios() {
    const QelLinePace fast = QelPaceOf(115200, 11, 16, 1);  // hold 19, gather 1
    const QelLinePace slow = QelPaceOf(9600, 11, 16, 1);    // hold 22, gather 10
    return {
        {"a waiting reader at a start: the hold, then the quiet line, then an idle wait",
         true, fast, 19,
         {{kReadNothing, 0, 1019, true, kIdle, true, 0, kLong}}},
        {"a waiting reader holds a frame over the gaps its adapter explains",
         true, slow, 22,
         {{kReadNothing, 0, 1022, true, kIdle, true, 0, kLong},
          // 14 bytes at a 16 ms tick: a frame of 100 held in part. The line
          // cannot have delivered the rest yet: a nap of at most 5 ms.
          {kReadBytes, 14, 5000, false, Lacking(86), false, 5, 17},
          // The next tick's bytes came in time: no quiet line.
          {kReadBytes, 14, 5016, true, Lacking(72), false, 5, 17},
          // A wait that ended at 16 ms without bytes is no quiet line yet...
          {kReadNothing, 0, 5032, true, Lacking(72), false, 0, 6},
          // ... one that ended at the hold is.
          {kReadNothing, 0, 5038, true, kIdle, true, 0, kLong}}},
        {"the last bytes of a frame are never held back",
         true, slow, 22,
         // Byte by byte at 9600: one byte lacking, no nap and no gather.
         {{kReadBytes, 1, 2000, true, Lacking(1), false, 0, 22},
          // Nothing held: a gather after a few bytes; a frame needs 12.
          {kReadBytes, 1, 2001, true, kIdle, false, 10, kLong},
          // Nothing held after many bytes: the next wait at once.
          {kReadBytes, 100, 2100, false, kIdle, false, 0, kLong}}},
        {"a line faster than its rate is read at once",
         true, slow, 22,
         // 1000 bytes in 2 ms at 9600 bit/s: a pseudo-terminal or a buffer.
         {{kReadBytes, 1000, 1002, true, Lacking(500), false, 0, 22},
          // After a full read, too.
          {kReadBytes, 1024, 1003, true, Lacking(500), false, 0, 22},
          {kReadBytes, 20, 1003, true, Lacking(480), false, 0, 22}}},
        {"a nearly full pool holds the line back a moment",
         true, fast, 19,
         {{kReadBytes, 200, 3000, true, {true, 100, true}, false, 1, 18}}},
        {"waits that stop waiting are set afresh after a pause",
         true, fast, 19,
         {{kReadNothing, 0, 1019, true, kIdle, true, 0, kLong},
          {kReadNothing, 0, 1019, false, kIdle, false, 0, kLong},
          {kReadNothing, 0, 1019, false, kIdle, false, 10, kLong, false, true}}},
        {"a failed read: a pause, then a hang-up unless stopped",
         true, fast, 19,
         {{kReadFailed, 0, 1005, true, {true, 0, false}, false, 10, 4, true}}},
        {"a polling reader: 10 ms between reads, none after a full one, 1 after a burst",
         false, fast, 0,
         {{kReadBytes, 1024, 1000, true, Lacking(10), false, 0, 0},
          {kReadBytes, 1024, 1000, true, Lacking(10), false, 0, 0},
          {kReadBytes, 300, 1001, true, kIdle, false, 1, 0},
          {kReadNothing, 0, 1011, false, kIdle, false, 10, 0},
          {kReadBytes, 5, 1021, false, Lacking(15), false, 10, 0},
          // The quiet line shows once the hold has passed between two reads.
          {kReadNothing, 0, 1031, true, Lacking(15), false, 10, 0},
          {kReadNothing, 0, 1041, true, kIdle, true, 10, 0},
          {kReadFailed, 0, 1051, false, kIdle, false, 10, 0, true}}},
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
            EXPECT_EQ(QelReadDone(t, row.result, row.count, row.now, row.waitsForQuiet), row.quiet);
            const QelReaderStep step = QelAfterRead(t, row.result, row.count, row.now, row.after);
            EXPECT_EQ(step.pause, row.pause);
            EXPECT_EQ(step.readWait, row.readWait);
            EXPECT_EQ(step.hangUp, row.hangUp);
            EXPECT_EQ(step.refreshTimeouts, row.refresh);
        }
    }
}

}  // namespace
