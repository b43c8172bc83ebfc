// The POSIX backend's line calls, called directly: device paths, reads that
// return at once or wait for the first byte, writes that end on a line that
// does not drain or on a close, and the cancel that ends a wait.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/files.h"
#include "platform/kernel.h"
#include "pty_device.h"
#include "platform/reader_wait.h"
#include "platform/posix/serial_settings.h"

namespace {

using namespace std::chrono_literals;

HANDLE OpenLine(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A WriteFile on another thread.
class Writer {
public:
    Writer(HANDLE line, size_t bytes) : data_(bytes, 0x5A) {
        thread_ = std::thread([this, line] {
            DWORD written = 0;
            BOOL ok = WriteFile(line, data_.data(), static_cast<DWORD>(data_.size()), &written,
                                nullptr);
            written_ = written;
            ok_ = ok;
            done_ = true;
        });
    }
    ~Writer() { thread_.join(); }

    bool Done() const { return done_; }
    BOOL Ok() const { return ok_; }
    DWORD Written() const { return written_; }
    size_t Size() const { return data_.size(); }

private:
    std::vector<unsigned char> data_;
    std::atomic<bool> done_{false};
    std::atomic<BOOL> ok_{0};
    std::atomic<DWORD> written_{0};
    std::thread thread_;
};

TEST(SerialBackendTest, DeviceNamesResolveToPaths) {
    struct Case {
        const char* name;
        const char* mapping;  // QEL_UART_COM3, or null for unset
        bool ok;
        const char* path;
    };
    const Case cases[] = {
        {"\\\\.\\COM3", nullptr, true, "/dev/ttyS2"},
        {"\\\\.\\COM3", "/dev/ttyUSB0", true, "/dev/ttyUSB0"},
        {"\\\\.\\COM3", "", true, "/dev/ttyS2"},
        {"\\\\.\\COM1", nullptr, true, "/dev/ttyS0"},
        {"\\\\.\\COM16", nullptr, true, "/dev/ttyS15"},
        {"\\\\.\\COM0", nullptr, false, ""},
        {"\\\\.\\COM-3", nullptr, false, ""},
        {"\\\\.\\COM99999999999999999999", nullptr, false, ""},
        {"/dev/ttyUSB0", "/dev/ttyACM0", true, "/dev/ttyUSB0"},
        {"\\\\.\\COMX", nullptr, true, "\\\\.\\COMX"},
        {"relative/tty", nullptr, true, "relative/tty"},
    };
    unsetenv("QEL_UART_COM1");
    unsetenv("QEL_UART_COM16");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " with " << (c.mapping ? c.mapping : "-"));
        if (c.mapping != nullptr) {
            setenv("QEL_UART_COM3", c.mapping, 1);
        } else {
            unsetenv("QEL_UART_COM3");
        }
        std::string path = "unchanged";
        EXPECT_EQ(qel_posix::ResolveDevicePath(c.name, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(path, c.path);
        }
    }
    unsetenv("QEL_UART_COM3");
}

TEST(SerialBackendTest, OnlyExistingDevicesOpen) {
    PtyDevice device(21);
    const std::string com = "\\\\.\\COM21";
    EXPECT_EQ(CreateFileA(com.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          2 /* CREATE_ALWAYS */, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenLine("/nonexistent/qel-uart-tty"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenLine("\\\\.\\COM0"), INVALID_HANDLE_VALUE);
    HANDLE line = OpenLine(com);
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CloseHandle(line), 1);
}

TEST(SerialBackendTest, ReadsReturnAtOnceAndFailOnceTheDeviceHasGone) {
    PtyDevice device(22);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    unsigned char buffer[1024];
    DWORD count = 99;
    EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 1);
    EXPECT_EQ(count, 0u);

    device.Send({0x7E, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03});
    Bytes got;
    EXPECT_TRUE(WaitFor([&] {
        count = 0;
        EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 1);
        got.insert(got.end(), buffer, buffer + count);
        return got.size() >= 7;
    }));
    EXPECT_EQ(got, (Bytes{0x7E, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03}));

    device.Vanish();
    count = 99;
    EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CloseHandle(line), 1);
}

// Read time-outs that wait up to `ms` for the first byte.
BOOL WaitForFirstByte(HANDLE line, DWORD ms) {
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, ms, 0, 0};
    return SetCommTimeouts(line, &timeouts);
}

using Clock = std::chrono::steady_clock;

// One ReadFile on a thread that CreateThread started, so that
// CancelSynchronousIo can reach it; the read begins once `go` is set.
struct ThreadRead {
    explicit ThreadRead(HANDLE l) : line(l) {
        go = CreateEventA(nullptr, 1, 0, nullptr);
        thread = CreateThread(nullptr, 0, &ThreadRead::Run, this, 0, nullptr);
    }
    ~ThreadRead() {
        SetEvent(go);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(go);
    }
    static unsigned long QEL_WINAPI Run(void* self) {
        auto* r = static_cast<ThreadRead*>(self);
        WaitForSingleObject(r->go, INFINITE);
        r->started = Clock::now();
        r->ok = ReadFile(r->line, r->buffer, sizeof r->buffer, &r->count, nullptr);
        r->ended = Clock::now();
        // The second read: the cancel was for the first only.
        if (r->again) r->okAgain = ReadFile(r->line, r->buffer, 1, &r->countAgain, nullptr);
        r->done = true;
        return 0;
    }
    bool Ended() { return WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0; }

    HANDLE line;
    HANDLE go;
    HANDLE thread;
    unsigned char buffer[1024];
    DWORD count = 99;
    BOOL ok = -1;
    bool again = false;
    DWORD countAgain = 99;
    BOOL okAgain = -1;
    Clock::time_point started, ended;
    std::atomic<bool> done{false};
};

TEST(SerialBackendTest, AReadThatWaitsForTheFirstByteReturnsWhatHasArrived) {
    PtyDevice device(26);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForFirstByte(line, 5000), 1);
    unsigned char buffer[1024];

    // Bytes that are there: at once, all of them.
    const Bytes first = LineFrame(300, 1);
    device.Send(first);
    ASSERT_TRUE(WaitFor([&] {
        COMSTAT stat{};
        DWORD errors = 0;
        return ClearCommError(line, &errors, &stat) && stat.cbInQue == first.size();
    }));
    DWORD count = 0;
    auto start = Clock::now();
    EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 1);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(Bytes(buffer, buffer + count), first);

    // None there: the read waits until bytes come, then returns them.
    std::thread later([&] {
        std::this_thread::sleep_for(80ms);
        device.Send({0x7E, 0x01, 0x02});
    });
    count = 0;
    start = Clock::now();
    EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 1);
    const auto took = Clock::now() - start;
    later.join();
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x7E, 0x01, 0x02}));

    // None within the wait: success with no bytes once it has run out.
    ASSERT_EQ(WaitForFirstByte(line, 60), 1);
    count = 99;
    start = Clock::now();
    EXPECT_EQ(ReadFile(line, buffer, sizeof buffer, &count, nullptr), 1);
    EXPECT_GE(Clock::now() - start, 55ms);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CloseHandle(line), 1);
}

// A read that would wait for weeks ends at once, as a failure, when the
// thread is cancelled (also by a cancel that came before the read began:
// only that one read), when the line is closed, and when the device goes.
TEST(SerialBackendTest, CancelCloseAndHangupEndAReadThatWaits) {
    enum class End { CancelDuring, CancelBefore, Close, Hangup };
    for (End end : {End::CancelDuring, End::CancelBefore, End::Close, End::Hangup}) {
        SCOPED_TRACE(static_cast<int>(end));
        PtyDevice device(27);
        HANDLE line = OpenLine(device.SlavePath());
        ASSERT_NE(line, INVALID_HANDLE_VALUE);
        ASSERT_EQ(WaitForFirstByte(line, MAXDWORD - 1), 1);
        ThreadRead read(line);
        read.again = end == End::CancelBefore;
        if (end == End::CancelBefore) {
            ASSERT_EQ(WaitForFirstByte(line, 50), 1);
            EXPECT_EQ(CancelSynchronousIo(read.thread), 1);
        }
        ASSERT_EQ(SetEvent(read.go), 1);
        if (end != End::CancelBefore) {
            std::this_thread::sleep_for(60ms);
            EXPECT_FALSE(read.done);
        }
        const auto from = Clock::now();
        if (end == End::CancelDuring) {
            EXPECT_EQ(CancelSynchronousIo(read.thread), 1);
        } else if (end == End::Close) {
            EXPECT_EQ(CloseHandle(line), 1);
        } else if (end == End::Hangup) {
            device.Vanish();
        }
        ASSERT_TRUE(read.Ended());
        EXPECT_LT(read.ended - (end == End::CancelBefore ? read.started : from), 2s);
        EXPECT_EQ(read.ok, 0);
        EXPECT_EQ(read.count, 0u);
        if (end == End::CancelBefore) {
            // The next read waits its 50 ms and returns no bytes.
            EXPECT_EQ(read.okAgain, 1);
            EXPECT_EQ(read.countAgain, 0u);
        }
        if (end != End::Close) {
            EXPECT_EQ(CloseHandle(line), 1);
        }
    }
}

TEST(SerialBackendTest, WriteIntoALineThatDoesNotDrainEndsShort) {
    PtyDevice device(23);  // the device never reads
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    {
        Writer writer(line, 1 << 20);
        bool ended = WaitFor([&] { return writer.Done(); }, 10s);
        if (!ended) device.Vanish();  // a write that hangs: fail, and free the thread
        ASSERT_TRUE(ended);
        EXPECT_EQ(writer.Ok(), 1);
        EXPECT_GT(writer.Written(), 0u);
        EXPECT_LT(writer.Written(), writer.Size());
    }
    {
        // Still full: nothing more goes, and the write still ends.
        Writer writer(line, 16);
        bool ended = WaitFor([&] { return writer.Done(); }, 10s);
        if (!ended) device.Vanish();
        ASSERT_TRUE(ended);
        EXPECT_EQ(writer.Ok(), 1);
        EXPECT_EQ(writer.Written(), 0u);
    }
    EXPECT_EQ(CloseHandle(line), 1);
}

TEST(SerialBackendTest, WriteFailsOnceTheDeviceHasGone) {
    PtyDevice device(24);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    device.Vanish();
    const unsigned char bytes[3] = {1, 2, 3};
    DWORD written = 99;
    EXPECT_EQ(WriteFile(line, bytes, sizeof bytes, &written, nullptr), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(CloseHandle(line), 1);
}

// The device drains the line slowly but steadily, so a long write keeps going
// and only the close can end it early.
TEST(SerialBackendTest, CloseWakesAWriteInProgressAndReleasesTheLine) {
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 3) << "the draining device never kept the write going";
        PtyDevice device(25);
        HANDLE line = OpenLine(device.SlavePath());
        ASSERT_NE(line, INVALID_HANDLE_VALUE);

        std::atomic<bool> stop{false};
        std::atomic<size_t> drained{0};
        std::thread drain([&] {
            unsigned char buffer[4096];
            while (!stop) {
                ssize_t n = read(device.MasterFd(), buffer, sizeof buffer);
                if (n > 0) drained += static_cast<size_t>(n);
                std::this_thread::sleep_for(2ms);
            }
        });

        bool inProgress;
        {
            Writer writer(line, 32u << 20);  // many seconds at the device's pace
            EXPECT_TRUE(WaitFor([&] { return drained > (256u << 10) || writer.Done(); }, 10s));
            inProgress = !writer.Done();
            EXPECT_EQ(CloseHandle(line), 1);
            EXPECT_TRUE(WaitFor([&] { return writer.Done(); }, 5s));
            if (!writer.Done()) device.Vanish();
            if (inProgress) {
                EXPECT_EQ(writer.Ok(), 0);
                EXPECT_GT(writer.Written(), 0u);
                EXPECT_LT(writer.Written(), writer.Size());
            }
        }
        stop = true;
        drain.join();
        if (!inProgress) continue;  // stalled on a loaded machine before the close

        // The writer held the last reference; with it gone, the line is free.
        HANDLE again = OpenLine(device.SlavePath());
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        CloseHandle(again);
        break;
    }
}

// Only a terminal is a line: anything else is refused at the open, and the
// serial calls refuse a handle that is no line.
TEST(SerialBackendTest, WhatIsNotATtyIsNoLine) {
    char dir[] = "/tmp/qel-uart-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file";
    const std::string fifo = std::string(dir) + "/fifo";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/zero"), file,
                                    fifo, std::string(dir)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenLine(path), INVALID_HANDLE_VALUE);
    }

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    EXPECT_EQ(GetCommState(INVALID_HANDLE_VALUE, &dcb), 0);
    EXPECT_EQ(SetCommState(INVALID_HANDLE_VALUE, &dcb), 0);
    EXPECT_EQ(SetCommTimeouts(INVALID_HANDLE_VALUE, &timeouts), 0);
    EXPECT_EQ(PurgeComm(INVALID_HANDLE_VALUE, PURGE_RXCLEAR), 0);
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), 0);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(SerialBackendTest, GetCommStateDescribesTheTty) {
    PtyDevice device(26);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 19200;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_EQ(SetCommState(line, &dcb), 1);

    DCB got;
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(GetCommState(line, &got), 1);
    EXPECT_EQ(got.DCBlength, 28u);
    EXPECT_EQ(got.BaudRate, 19200u);
    EXPECT_EQ(got.ByteSize, 8);
    EXPECT_EQ(got.Parity, NOPARITY);
    EXPECT_EQ(got.StopBits, TWOSTOPBITS);
    EXPECT_EQ(got.fOutxCtsFlow | got.fOutX | got.fInX | got.fParity, 0u);
    EXPECT_EQ(CloseHandle(line), 1);
}

// The delivery period of a line: a USB serial driver's latency timer where
// the sysfs entry of the character device shows one, else the common 16 ms.
TEST(DeliveryPeriodTest, TheAdaptersLatencyTimerFromSysfs) {
    char root[] = "/tmp/qel-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string device = std::string(root) + "/dev/char/188:0/device";
    ASSERT_EQ(system(("mkdir -p " + device).c_str()), 0);
    struct Row {
        const char* contents;  // null: no latency_timer at all
        DWORD period;
    };
    const Row rows[] = {{nullptr, 16}, {"1\n", 1}, {"16\n", 16}, {"10", 10},
                        {"0\n", 1}, {"none\n", 16}, {"", 16}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.contents ? row.contents : "(no file)");
        const std::string timer = device + "/latency_timer";
        unlink(timer.c_str());
        if (row.contents != nullptr) {
            FILE* file = fopen(timer.c_str(), "w");
            ASSERT_NE(file, nullptr);
            fputs(row.contents, file);
            fclose(file);
        }
        EXPECT_EQ(qel_posix::DeliveryPeriodUnder(root, 188, 0), row.period);
    }
    // Another device's entry is not this one's.
    EXPECT_EQ(qel_posix::DeliveryPeriodUnder(root, 188, 1), 16u);
    EXPECT_EQ(system((std::string("rm -rf ") + root).c_str()), 0);
}

// A pseudo-terminal has no adapter behind it: the common period.
TEST(DeliveryPeriodTest, APseudoTerminalHasTheCommonPeriod) {
    PtyDevice device(9);
    HANDLE line = CreateFileA(device.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QelLineDeliveryPeriod(line), 16u);
    EXPECT_EQ(QelLineDeliveryPeriod(nullptr), 16u);
    CloseHandle(line);
}

}  // namespace
