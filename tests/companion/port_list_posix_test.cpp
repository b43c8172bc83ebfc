// The Linux port list over prepared trees laid out as sysfs, /dev, /proc and
// the lock directories are on real machines: what is listed, with which ids,
// strings, by-id links, COM numbers and busy marks, and what is left out.
// First, so that the header is seen to compile on its own.
#include <qel_uart/qel_uart_ext.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "port_tree.h"

namespace {

namespace fs = std::filesystem;
using qel_test::Tree;

const char kUsbA[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const char kUsbB[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-4";
const char kUsbAcm[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";

// Every test starts without COM mappings, whatever the environment held.
class PortListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= 255; ++n) unsetenv(("QEL_UART_COM" + std::to_string(n)).c_str());
    }
    void TearDown() override { SetUp(); }

    Tree tree;
};

const QelPortInfo* ByPath(const std::vector<QelPortInfo>& ports, const std::string& path) {
    for (const QelPortInfo& port : ports) {
        if (path == port.szPath) return &port;
    }
    return nullptr;
}

TEST_F(PortListTest, AnEmptyTreeListsNothing) {
    EXPECT_TRUE(tree.List().empty());
    // Not even the directories exist: still no ports and no failure.
    Tree bare;
    fs::remove_all(bare.Root());
    QelPortInfo one{};
    EXPECT_EQ(QelUart_ListPortsUnder(bare.Root().c_str(), &one, 1), 0);
}

TEST_F(PortListTest, UsbAdaptersAcmDevicesAndUartsWithWhatTheSystemKnows) {
    tree.FtdiAdapter("ttyUSB0", kUsbA, "A10K3XYZ");
    tree.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "dev/ttyUSB0");
    // A CH340 adapter reports no serial number.
    tree.UsbDevice(kUsbB, "1a86", "7523", "", "", "USB Serial");
    tree.Tty("ttyUSB1", std::string(kUsbB) + "/1-4:1.0/ttyUSB1", "usb-serial/drivers/ch341-uart");
    // An ACM device: its tty hangs off the interface.
    tree.UsbDevice(kUsbAcm, "2341", "0043", "85736323838351F0E1A1", "Arduino (www.arduino.cc)",
                   "");
    tree.Tty("ttyACM0", std::string(kUsbAcm) + "/1-3:1.0", "usb/drivers/cdc_acm");
    // A platform UART on an ARM board.
    tree.Tty("ttyAMA0", "sys/devices/platform/soc/fe201000.serial", "amba/drivers/uart-pl011");

    const std::vector<QelPortInfo> ports = tree.List();
    ASSERT_EQ(ports.size(), 4u);

    struct Expected {
        const char* name;
        unsigned short vendor, product;
        const char* serial;
        const char* manufacturer;
        const char* driver;
        const char* description;
        const char* byId;
    };
    const Expected table[] = {
        {"ttyACM0", 0x2341, 0x0043, "85736323838351F0E1A1", "Arduino (www.arduino.cc)", "cdc_acm",
         "Arduino (www.arduino.cc)", ""},
        {"ttyAMA0", 0, 0, "", "", "uart-pl011", "uart-pl011", ""},
        {"ttyUSB0", 0x0403, 0x6001, "A10K3XYZ", "FTDI", "ftdi_sio", "FT232R USB UART",
         "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0"},
        {"ttyUSB1", 0x1a86, 0x7523, "", "", "ch341-uart", "USB Serial", ""},
    };
    for (size_t i = 0; i < std::size(table); ++i) {
        const Expected& want = table[i];
        SCOPED_TRACE(want.name);
        // No COM number maps to any of them: ordered by path.
        const QelPortInfo& port = ports[i];
        EXPECT_EQ(std::string(port.szPath), tree.Path(std::string("dev/") + want.name));
        EXPECT_EQ(port.nComNumber, 0);
        EXPECT_EQ(port.nBusy, 0);
        EXPECT_EQ(port.wVendorId, want.vendor);
        EXPECT_EQ(port.wProductId, want.product);
        EXPECT_STREQ(port.szSerial, want.serial);
        EXPECT_STREQ(port.szManufacturer, want.manufacturer);
        EXPECT_STREQ(port.szDriver, want.driver);
        EXPECT_STREQ(port.szDescription, want.description);
        EXPECT_EQ(std::string(port.szById), *want.byId ? tree.Path(want.byId) : "");
    }
}

TEST_F(PortListTest, TtysWithoutDeviceOrWithoutUartAreLeftOut) {
    // Virtual consoles and the pty multiplexer have no device link.
    tree.Dir("sys/devices/virtual/tty/tty0");
    tree.Link("sys/class/tty/tty0", "sys/devices/virtual/tty/tty0");
    tree.File("dev/tty0", "");
    // 8250 ports: a UART answered on ttyS0 (type 4, a 16550A), none on ttyS1.
    // Newer kernels put the serial core's port and controller between the
    // tty and the platform device.
    const std::string base = "sys/devices/platform/serial8250";
    tree.Link(base + "/driver", "sys/bus/platform/drivers/serial8250");
    tree.Link(base + "/serial8250:0/driver", "sys/bus/serial-base/drivers/ctrl");
    tree.Tty("ttyS0", base + "/serial8250:0/serial8250:0.0", "serial-base/drivers/port", "4");
    tree.Link(base + "/serial8250:1/driver", "sys/bus/serial-base/drivers/ctrl");
    tree.Tty("ttyS1", base + "/serial8250:1/serial8250:1.1", "serial-base/drivers/port", "0");
    // A tty whose device node is missing cannot be opened.
    tree.Tty("ttyUSB3", std::string(kUsbA) + "/1-2:1.0/ttyUSB3", "usb-serial/drivers/ftdi_sio");
    fs::remove(tree.Path("dev/ttyUSB3"));

    const std::vector<QelPortInfo> ports = tree.List();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(std::string(ports[0].szPath), tree.Path("dev/ttyS0"));
    // /dev/ttyS0 is COM1 by default.
    EXPECT_EQ(ports[0].nComNumber, 1);
    EXPECT_STREQ(ports[0].szDriver, "serial8250");
    EXPECT_EQ(ports[0].wVendorId, 0);
}

TEST_F(PortListTest, ComNumbersFollowTheMappingAndOrderTheList) {
    tree.FtdiAdapter("ttyUSB0", kUsbA, "A1");
    tree.FtdiAdapter("ttyUSB1", kUsbB, "B2");
    const std::string base = "sys/devices/platform/serial8250";
    tree.Tty("ttyS0", base + "/serial8250:0", "platform/drivers/serial8250", "4");
    tree.Tty("ttyS2", base + "/serial8250:2", "platform/drivers/serial8250", "4");
    tree.File("elsewhere/pty-slave", "");

    // COM7 names ttyUSB1 by its by-id link, COM3 names ttyUSB0 directly, COM1
    // is taken away from ttyS0, COM9 names a device sysfs does not list, and
    // COM12 a path that does not exist.
    tree.Link("dev/serial/by-id/usb-FTDI_B2", "dev/ttyUSB1");
    setenv("QEL_UART_COM7", tree.Path("dev/serial/by-id/usb-FTDI_B2").c_str(), 1);
    setenv("QEL_UART_COM3", tree.Path("dev/ttyUSB0").c_str(), 1);
    setenv("QEL_UART_COM1", tree.Path("elsewhere/missing").c_str(), 1);
    setenv("QEL_UART_COM9", tree.Path("elsewhere/pty-slave").c_str(), 1);
    setenv("QEL_UART_COM12", "/nonexistent/qel-uart-test", 1);

    const std::vector<QelPortInfo> ports = tree.List();
    ASSERT_EQ(ports.size(), 5u);
    std::vector<std::pair<int, std::string>> got;
    for (const QelPortInfo& port : ports) got.emplace_back(port.nComNumber, port.szPath);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                       {3, tree.Path("dev/ttyUSB0")},
                       // ttyS2 is COM3 by default, but COM3 is mapped elsewhere.
                       {7, tree.Path("dev/ttyUSB1")},
                       {9, tree.Path("elsewhere/pty-slave")},
                       {0, tree.Path("dev/ttyS0")},
                       {0, tree.Path("dev/ttyS2")},
                   }));
    EXPECT_STREQ(ByPath(ports, tree.Path("elsewhere/pty-slave"))->szDescription,
                 "mapped by QEL_UART_COM9");
    EXPECT_EQ(std::string(ByPath(ports, tree.Path("dev/ttyUSB1"))->szById),
              tree.Path("dev/serial/by-id/usb-FTDI_B2"));
}

TEST_F(PortListTest, BusyFromFlocksLockFilesAndOpenDescriptors) {
    const char* names[] = {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4"};
    for (int i = 0; i < 5; ++i) {
        tree.FtdiAdapter(names[i], std::string(kUsbA) + "." + std::to_string(i),
                         "S" + std::to_string(i));
    }
    auto identity = [&](const char* name) {
        struct stat info;
        EXPECT_EQ(stat(tree.Path(std::string("dev/") + name).c_str(), &info), 0);
        char text[64];
        snprintf(text, sizeof text, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                 static_cast<unsigned long long>(info.st_ino));
        return std::string(text);
    };
    // ttyUSB0: an flock holder. A waiter for the lock on ttyUSB4 is no holder.
    tree.File("proc/locks", "1: POSIX  ADVISORY  WRITE 77 00:13:999 0 EOF\n"
                            "2: FLOCK  ADVISORY  WRITE 4242 " + identity("ttyUSB0") + " 0 EOF\n"
                            "2: -> FLOCK  ADVISORY  WRITE 4243 " + identity("ttyUSB4") +
                                " 0 EOF\n");
    // ttyUSB1: a lock file of a running process (this one); ttyUSB3: a stale
    // lock file whose process has gone.
    tree.File("var/lock/LCK..ttyUSB1", "      " + std::to_string(getpid()) + "\n");
    tree.File("run/lock/LCK..ttyUSB3", "2147483646\n");
    // ttyUSB2: a process has it open.
    tree.File("dev/null-device", "");
    tree.Link("proc/4711/fd/5", "dev/ttyUSB2");
    tree.Link("proc/4711/fd/6", "dev/null-device");

    const std::vector<QelPortInfo> ports = tree.List();
    ASSERT_EQ(ports.size(), 5u);
    const int busy[] = {1, 1, 1, 0, 0};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(ports[i].nBusy, busy[i]);
    }
}

TEST_F(PortListTest, CountsEveryPortButFillsOnlyTheRoomGiven) {
    for (int i = 0; i < 3; ++i) {
        tree.FtdiAdapter("ttyUSB" + std::to_string(i), std::string(kUsbA) + "." + std::to_string(i),
                         "S" + std::to_string(i));
    }
    QelPortInfo room[3];
    memset(room, 0xA5, sizeof room);
    EXPECT_EQ(QelUart_ListPortsUnder(tree.Root().c_str(), room, 2), 3);
    EXPECT_EQ(std::string(room[1].szPath), tree.Path("dev/ttyUSB1"));
    // The third record was not written.
    EXPECT_EQ(static_cast<unsigned char>(room[2].szPath[0]), 0xA5);
    EXPECT_EQ(QelUart_ListPortsUnder(tree.Root().c_str(), nullptr, 0), 3);
    EXPECT_EQ(QelUart_ListPortsUnder(tree.Root().c_str(), nullptr, 5), 3);
}

}  // namespace
