// A scratch tree laid out as sysfs, /dev and the lock directories are on
// real machines, for the port list and the port watch over prepared trees.
#ifndef QEL_TEST_PORT_TREE_H
#define QEL_TEST_PORT_TREE_H

#include <qel_uart/qel_uart_ext.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace qel_test {

namespace fs = std::filesystem;

// A scratch root with sysfs-like directories, attribute files and relative
// links, as the kernel and udev make them.
class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/qel-ports-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    void Dir(const std::string& relative) const { fs::create_directories(Path(relative)); }
    void File(const std::string& relative, const std::string& text) const {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        std::ofstream(Path(relative)) << text;
    }
    // A link at `relative` pointing to `target` (relative to the root), written
    // relative to the link's directory. A missing target is made a directory.
    void Link(const std::string& relative, const std::string& target) const {
        const fs::path link = Path(relative);
        fs::create_directories(link.parent_path());
        if (!fs::exists(Path(target))) fs::create_directories(Path(target));
        fs::create_symlink(fs::relative(Path(target), link.parent_path()), link);
    }

    // A tty as the tty class lists it: its directory below the device that
    // owns it, the class link, the device node in /dev, the driver link.
    void Tty(const std::string& name, const std::string& device, const std::string& driver,
             const std::string& type = "") const {
        const std::string ttyDir = device + "/tty/" + name;
        Dir(ttyDir);
        Link(ttyDir + "/device", device);
        if (!type.empty()) File(ttyDir + "/type", type + "\n");
        Link("sys/class/tty/" + name, ttyDir);
        if (!driver.empty()) Link(device + "/driver", "sys/bus/" + driver);
        File("dev/" + name, "");
    }

    // A USB device with its attribute files (a missing text: no file).
    void UsbDevice(const std::string& device, const std::string& vendor,
                   const std::string& product, const std::string& serial,
                   const std::string& manufacturer, const std::string& productName) const {
        File(device + "/idVendor", vendor + "\n");
        File(device + "/idProduct", product + "\n");
        if (!serial.empty()) File(device + "/serial", serial + "\n");
        if (!manufacturer.empty()) File(device + "/manufacturer", manufacturer + "\n");
        if (!productName.empty()) File(device + "/product", productName + "\n");
    }

    // An FTDI adapter: tty below the USB serial port below the interface.
    void FtdiAdapter(const std::string& name, const std::string& usb,
                     const std::string& serial) const {
        const std::string device = usb + "/" + BaseName(usb) + ":1.0/" + name;
        UsbDevice(usb, "0403", "6001", serial, "FTDI", "FT232R USB UART");
        Tty(name, device, "usb-serial/drivers/ftdi_sio");
    }

    // The port's node and its place in the tty class go, as when the kernel
    // lets go of an unplugged adapter (the node first, as devtmpfs does).
    void RemoveTty(const std::string& name) const {
        fs::remove(Path("dev/" + name));
        fs::remove(Path("sys/class/tty/" + name));
    }

    std::vector<QelPortInfo> List() const {
        std::vector<QelPortInfo> ports(16);
        const int count = QelUart_ListPortsUnder(root_.c_str(), ports.data(),
                                                 static_cast<int>(ports.size()));
        EXPECT_GE(count, 0);
        ports.resize(static_cast<size_t>(std::min<int>(count, 16)));
        return ports;
    }

private:
    static std::string BaseName(const std::string& path) {
        return fs::path(path).filename().string();
    }
    std::string root_;
};

}  // namespace qel_test

#endif  // QEL_TEST_PORT_TREE_H
