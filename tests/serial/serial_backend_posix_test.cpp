// The POSIX backend's line calls, called directly: device paths, reads that
// return at once or wait for the first byte, writes that end on a line that
// does not drain or on a close, and the cancel that ends a wait.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/files.h"
#include "platform/kernel.h"
#include "platform/line.h"
#include "qel_uart/qel_uart_ext.h"
#include "port_tree.h"
#include "pty_device.h"
#include "platform/reader_wait.h"
#include "platform/posix/serial_settings.h"

namespace {

using namespace std::chrono_literals;

HANDLE OpenLine(const std::string& path) {
    return QelLineOpen(path.c_str());
}

// A QelLineWrite on another thread.
class Writer {
public:
    Writer(HANDLE line, size_t bytes) : data_(bytes, 0x5A) {
        thread_ = std::thread([this, line] {
            DWORD written = 0;
            BOOL ok = QelLineWrite(line, data_.data(), static_cast<DWORD>(data_.size()), &written);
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
    EXPECT_EQ(QelLineOpen(nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenLine("/nonexistent/qel-uart-tty"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenLine("\\\\.\\COM0"), INVALID_HANDLE_VALUE);
    HANDLE line = OpenLine(com);
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QelLineClose(line), 1);
}

TEST(SerialBackendTest, ReadsReturnAtOnceAndFailOnceTheDeviceHasGone) {
    PtyDevice device(22);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    unsigned char buffer[1024];
    DWORD count = 99;
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 1);
    EXPECT_EQ(count, 0u);

    device.Send({0x7E, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03});
    Bytes got;
    EXPECT_TRUE(WaitFor([&] {
        count = 0;
        EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 1);
        got.insert(got.end(), buffer, buffer + count);
        return got.size() >= 7;
    }));
    EXPECT_EQ(got, (Bytes{0x7E, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03}));

    device.Vanish();
    count = 99;
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(QelLineClose(line), 1);
}

// Read time-outs that wait up to `ms` for the first byte.
BOOL WaitForFirstByte(HANDLE line, DWORD ms) {
    return QelLineSetWaits(line, ms, 0);
}

using Clock = std::chrono::steady_clock;

// One QelLineRead on a thread that CreateThread started, so that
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
        r->ok = QelLineRead(r->line, r->buffer, sizeof r->buffer, &r->count);
        r->ended = Clock::now();
        // The second read: the cancel was for the first only.
        if (r->again) r->okAgain = QelLineRead(r->line, r->buffer, 1, &r->countAgain);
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
        qel_posix::Ref<qel_posix::File> file(line, qel_posix::Kind::File);
        int queued = 0;
        return file && ioctl(file->fd, FIONREAD, &queued) == 0 &&
               static_cast<size_t>(queued) == first.size();
    }));
    DWORD count = 0;
    auto start = Clock::now();
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 1);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(Bytes(buffer, buffer + count), first);

    // None there: the read waits until bytes come, then returns them.
    std::thread later([&] {
        std::this_thread::sleep_for(80ms);
        device.Send({0x7E, 0x01, 0x02});
    });
    count = 0;
    start = Clock::now();
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 1);
    const auto took = Clock::now() - start;
    later.join();
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x7E, 0x01, 0x02}));

    // None within the wait: success with no bytes once it has run out.
    ASSERT_EQ(WaitForFirstByte(line, 60), 1);
    count = 99;
    start = Clock::now();
    EXPECT_EQ(QelLineRead(line, buffer, sizeof buffer, &count), 1);
    EXPECT_GE(Clock::now() - start, 55ms);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(QelLineClose(line), 1);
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
            EXPECT_EQ(QelLineClose(line), 1);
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
            EXPECT_EQ(QelLineClose(line), 1);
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
    EXPECT_EQ(QelLineClose(line), 1);
}

TEST(SerialBackendTest, WriteFailsOnceTheDeviceHasGone) {
    PtyDevice device(24);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    device.Vanish();
    const unsigned char bytes[3] = {1, 2, 3};
    DWORD written = 99;
    EXPECT_EQ(QelLineWrite(line, bytes, sizeof bytes, &written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(QelLineClose(line), 1);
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
            EXPECT_EQ(QelLineClose(line), 1);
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

    QelLineSettings settings{};
    EXPECT_EQ(QelLineGetSettings(INVALID_HANDLE_VALUE, &settings), 0);
    EXPECT_EQ(QelLineConfigure(INVALID_HANDLE_VALUE, &settings), 0);
    EXPECT_EQ(QelLineSetWaits(INVALID_HANDLE_VALUE, 0, 0), 0);
    EXPECT_EQ(QelLineDiscardInput(INVALID_HANDLE_VALUE), 0);
    EXPECT_EQ(QelLineClose(INVALID_HANDLE_VALUE), 0);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(SerialBackendTest, TheSettingsDescribeTheTty) {
    PtyDevice device(26);
    HANDLE line = OpenLine(device.SlavePath());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    const QelLineSettings asked = {19200, 8, kQelParityNone, kQelStopTwo, QEL_FLOW_NONE, 1, 1};
    ASSERT_EQ(QelLineConfigure(line, &asked), 1);

    QelLineSettings got;
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(QelLineGetSettings(line, &got), 1);
    EXPECT_EQ(got.rate, 19200u);
    EXPECT_EQ(got.dataBits, 8);
    EXPECT_EQ(got.parity, kQelParityNone);
    EXPECT_EQ(got.stopBits, kQelStopTwo);
    EXPECT_EQ(got.flow, QEL_FLOW_NONE);
    EXPECT_EQ(QelLineClose(line), 1);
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
    HANDLE line = QelLineOpen(device.SlavePath().c_str());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QelLineDeliveryPeriod(line), 16u);
    EXPECT_EQ(QelLineDeliveryPeriod(nullptr), 16u);
    QelLineClose(line);
}

// Endpoint directories as the USB core shows them.
struct Endpoint {
    const char* name;       // "ep_81": the endpoint's address
    const char* type;       // "Bulk", "Interrupt", "Control"
    const char* direction;  // "in", "out", "both"
    const char* size;       // wMaxPacketSize's text; null: no such file
};

void AddEndpoints(const qel_test::Tree& tree, const std::string& dir,
                  const std::vector<Endpoint>& endpoints) {
    for (const Endpoint& e : endpoints) {
        const std::string at = dir + "/" + e.name;
        tree.File(at + "/type", std::string(e.type) + "\n");
        tree.File(at + "/direction", std::string(e.direction) + "\n");
        if (e.size != nullptr) tree.File(at + "/wMaxPacketSize", std::string(e.size) + "\n");
    }
}

// A USB device with its control endpoint, on a root hub that has the
// interrupt endpoint hubs have.
void UsbDevice(const qel_test::Tree& tree, const std::string& usb) {
    const std::string hub = usb.substr(0, usb.rfind('/'));
    tree.File(hub + "/idVendor", "1d6b\n");
    AddEndpoints(tree, hub + "/1-0:1.0", {{"ep_81", "Interrupt", "in", "0004"}});
    tree.File(usb + "/idVendor", "0403\n");
    AddEndpoints(tree, usb, {{"ep_00", "Control", "both", "0040"}});
}

// A tty as sysfs shows it: /dev/char/M:m a link to the tty's directory below
// the device that owns it, and the tty's `device` a link back to that device.
void Tty(const qel_test::Tree& tree, const std::string& sys, const std::string& name,
         const std::string& device, const std::string& numbers) {
    const std::string ttyDir = device + "/tty/" + name;
    tree.Link(sys + "/dev/char/" + numbers, ttyDir);
    tree.Link(ttyDir + "/device", device);
}

const char kUsb[] = "devices/pci0000:00/0000:00:14.0/usb1";

// A usb-serial adapter: ttyUSB0 (188:0) on the driver's port below interface
// 1-2:1.0, which holds `endpoints`. Its devices are under `devicesIn`, and
// its character device's entry under sys/dev/char wherever they are.
void UsbSerial(const qel_test::Tree& tree, const std::vector<Endpoint>& endpoints,
               const std::string& devicesIn = "sys") {
    const std::string usb = devicesIn + "/" + kUsb + "/1-2";
    UsbDevice(tree, usb);
    AddEndpoints(tree, usb + "/1-2:1.0", endpoints);
    Tty(tree, "sys", "ttyUSB0", usb + "/1-2:1.0/ttyUSB0", "188:0");
}

// A CDC-ACM device: ttyACM0 (166:0) on its control interface 1-3:1.0, with
// its data interface 1-3:1.1 beside it.
void CdcAcm(const qel_test::Tree& tree, const std::vector<Endpoint>& control,
            const std::vector<Endpoint>& data) {
    const std::string usb = std::string("sys/") + kUsb + "/1-3";
    UsbDevice(tree, usb);
    AddEndpoints(tree, usb + "/1-3:1.0", control);
    AddEndpoints(tree, usb + "/1-3:1.1", data);
    Tty(tree, "sys", "ttyACM0", usb + "/1-3:1.0", "166:0");
}

// The size of the packets a USB adapter hands received bytes on in: its
// first bulk-in endpoint's, on the port's interface or, for CDC-ACM, on the
// data interface beside the tty's; a full-speed adapter's 64 where the USB
// device shows none; 0 where no USB device is behind the tty.
TEST(PacketBytesTest, TheAdaptersBulkInPacketFromSysfs) {
    using qel_test::Tree;
    const Endpoint out64 = {"ep_02", "Bulk", "out", "0040"};
    const Endpoint out512 = {"ep_02", "Bulk", "out", "0200"};
    const Endpoint notice = {"ep_83", "Interrupt", "in", "0010"};
    struct Row {
        std::string name;
        std::function<void(const Tree&)> build;
        unsigned int major, minor;
        DWORD bytes;
    };
    std::vector<Row> rows = {
        {"usb-serial, full speed",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", "0040"}, out64}); }, 188, 0,
         64},
        {"usb-serial, 32-byte packets",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", "0020"}, out64}); }, 188, 0,
         32},
        {"usb-serial, high speed",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", "0200"}, out512}); }, 188, 0,
         512},
        {"a size written with 0x",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", "0x0200"}}); }, 188, 0, 512},
        {"interrupt-in and bulk-out beside the bulk-in",
         [&](const Tree& t) {
             UsbSerial(t, {{"ep_83", "Interrupt", "in", "0008"}, out512,
                           {"ep_81", "Bulk", "in", "0020"}});
         },
         188, 0, 32},
        {"only an interrupt-in and a bulk-out",
         [&](const Tree& t) { UsbSerial(t, {notice, out512}); }, 188, 0, 64},
        {"CDC-ACM, bulk-in on the data interface",
         [&](const Tree& t) {
             CdcAcm(t, {notice},
                    {{"ep_01", "Bulk", "out", "0200"}, {"ep_81", "Bulk", "in", "0200"}});
         },
         166, 0, 512},
        {"CDC-ACM, full speed with 32-byte packets",
         [&](const Tree& t) {
             CdcAcm(t, {notice},
                    {{"ep_01", "Bulk", "out", "0040"}, {"ep_81", "Bulk", "in", "0020"}});
         },
         166, 0, 32},
        {"usb-serial without endpoint files", [&](const Tree& t) { UsbSerial(t, {}); }, 188, 0, 64},
        {"CDC-ACM without endpoint files", [&](const Tree& t) { CdcAcm(t, {}, {}); }, 166, 0, 64},
        {"a bulk-in without its size",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", nullptr}}); }, 188, 0, 64},
        {"a platform UART beside a USB adapter",
         [&](const Tree& t) {
             UsbSerial(t, {{"ep_81", "Bulk", "in", "0200"}});
             Tty(t, "sys", "ttyS1", "sys/devices/platform/serial8250", "4:65");
         },
         4, 65, 0},
        // Its device's name has the colon and dot of a USB interface's.
        {"a UART found by plug and play",
         [&](const Tree& t) {
             Tty(t, "sys", "ttyS0", "sys/devices/pnp0/00:00/00:00:0/00:00:0.0", "4:64");
             AddEndpoints(t, "sys/devices/pnp0/00:00/00:00:0/00:00:0.1",
                          {{"ep_81", "Bulk", "in", "0200"}});
         },
         4, 64, 0},
        {"no entry for the device",
         [&](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", "0200"}}); }, 188, 1, 0},
        // Links that lead out of the tree are not followed there.
        {"a device outside the tree",
         [&](const Tree& t) {
             UsbSerial(t, {{"ep_81", "Bulk", "in", "0200"}}, "outside");
         },
         188, 0, 0},
        {"an endpoint linked from outside the tree",
         [&](const Tree& t) {
             UsbSerial(t, {});
             AddEndpoints(t, "outside", {{"ep_81", "Bulk", "in", "0200"}});
             t.Link(std::string("sys/") + kUsb + "/1-2/1-2:1.0/ep_81", "outside/ep_81");
         },
         188, 0, 64},
    };
    // A size that does not read as one, or is none a bulk endpoint can have:
    // the USB default.
    for (const char* size : {"", "zz", "-40", "40 00", "0x", "0000", "0800", "ffffffffffff"}) {
        rows.push_back({std::string("size \"") + size + "\"",
                        [size](const Tree& t) { UsbSerial(t, {{"ep_81", "Bulk", "in", size}}); },
                        188, 0, 64});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        ASSERT_FALSE(tree.Root().empty());
        row.build(tree);
        EXPECT_EQ(qel_posix::PacketBytesUnder(tree.Path("sys").c_str(), row.major, row.minor),
                  row.bytes);
    }
}

// A pseudo-terminal has no adapter behind it: bytes as they come.
TEST(PacketBytesTest, APseudoTerminalHandsBytesOnAsTheyCome) {
    PtyDevice device(9);
    HANDLE line = QelLineOpen(device.SlavePath().c_str());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QelLinePacketBytes(line), 0u);
    EXPECT_EQ(QelLinePacketBytes(nullptr), 0u);
    EXPECT_EQ(QelLinePacketBytes(INVALID_HANDLE_VALUE), 0u);
    QelLineClose(line);
}

}  // namespace
