// The port list on Linux, from sysfs, /dev/serial/by-id, the COM mapping of
// this backend and the kernel's lock and descriptor tables. Nothing here
// opens a device: opening a tty raises DTR, which resets many boards.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/port_list.h"

namespace {

// The most COM numbers the mapping can give: OpenPort takes one byte.
const int kMaxComNumber = 255;

struct Port {
    QelPortInfo info{};
    dev_t device = 0;  // identity of the device node: st_dev and st_ino
    ino_t inode = 0;
    std::string name;  // "ttyUSB0"
};

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

// A sysfs attribute's text without the line end; empty when it is missing.
std::string Attribute(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!file || !std::getline(file, text)) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

unsigned short HexId(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = strtoul(text.c_str(), &end, 16);
    return (end != text.c_str() && value <= 0xFFFF) ? static_cast<unsigned short>(value) : 0;
}

// The USB device above a tty's device: the first directory upwards, within
// sysfs, that holds idVendor and idProduct (the interface of an ACM device,
// the port of a USB serial converter and its interface lie between).
void FillUsb(const std::string& sysfs, std::string device, Port& port) {
    for (int level = 0; level < 6 && device.size() > sysfs.size(); ++level) {
        if (Exists(device + "/idVendor") && Exists(device + "/idProduct")) {
            port.info.wVendorId = HexId(Attribute(device + "/idVendor"));
            port.info.wProductId = HexId(Attribute(device + "/idProduct"));
            Put(port.info.szSerial, Attribute(device + "/serial"));
            Put(port.info.szManufacturer, Attribute(device + "/manufacturer"));
            Put(port.info.szProduct, Attribute(device + "/product"));
            return;
        }
        device = device.substr(0, device.rfind('/'));
    }
}

// The driver of a tty's device. Newer kernels put the serial core's own
// port and controller devices (bus serial-base) between a UART's tty and its
// device: the driver named is the first one above them.
std::string Driver(const std::string& sysfs, std::string device) {
    for (int level = 0; level < 4 && device.size() > sysfs.size(); ++level) {
        const std::string driver = RealPath(device + "/driver");
        if (driver.empty()) return "";
        if (driver.find("/bus/serial-base/") == std::string::npos) return BaseName(driver);
        device = device.substr(0, device.rfind('/'));
    }
    return "";
}

// The ttys of sysfs that have a device behind them. Virtual consoles,
// pseudo-terminals and the like have none. An 8250 port where no UART
// answered reports type 0 and is left out.
void ScanSysfs(const std::string& root, std::vector<Port>& ports) {
    const std::string sysfs = RealPath(root + "/sys");
    const std::string classDir = root + "/sys/class/tty";
    for (const std::string& name : Entries(classDir)) {
        const std::string tty = classDir + "/" + name;
        const std::string device = RealPath(tty + "/device");
        if (device.empty()) continue;
        if (Attribute(tty + "/type") == "0") continue;
        Port port;
        port.name = name;
        const std::string node = root + "/dev/" + name;
        struct stat info;
        if (stat(node.c_str(), &info) != 0) continue;
        port.device = info.st_dev;
        port.inode = info.st_ino;
        Put(port.info.szPath, node);
        Put(port.info.szDriver, Driver(sysfs, device));
        FillUsb(sysfs, device, port);
        ports.push_back(port);
    }
}

Port* Find(std::vector<Port>& ports, const struct stat& info) {
    for (Port& port : ports) {
        if (port.device == info.st_dev && port.inode == info.st_ino) return &port;
    }
    return nullptr;
}

void ScanById(const std::string& root, std::vector<Port>& ports) {
    const std::string byId = root + "/dev/serial/by-id";
    for (const std::string& link : Entries(byId)) {
        struct stat info;
        if (stat((byId + "/" + link).c_str(), &info) != 0) continue;
        Port* port = Find(ports, info);
        if (port != nullptr && port->info.szById[0] == '\0') {
            Put(port->info.szById, byId + "/" + link);
        }
    }
}

// COM n is the device in QEL_UART_COM<n> when that is set, else /dev/ttyS<n-1>
// (files.cpp resolves "\\.\COM<n>" by the same rule). A mapped device that
// sysfs does not list, such as a pseudo-terminal, joins the list.
void AssignComNumbers(std::vector<Port>& ports) {
    std::vector<bool> mapped(kMaxComNumber + 1, false);
    for (int n = 1; n <= kMaxComNumber; ++n) {
        const std::string variable = "QEL_UART_COM" + std::to_string(n);
        const char* path = getenv(variable.c_str());
        if (path == nullptr || *path == '\0') continue;
        mapped[n] = true;
        struct stat info;
        if (stat(path, &info) != 0) continue;
        Port* port = Find(ports, info);
        if (port == nullptr) {
            Port added;
            added.device = info.st_dev;
            added.inode = info.st_ino;
            added.name = BaseName(path);
            Put(added.info.szPath, path);
            Put(added.info.szDescription, "mapped by " + variable);
            ports.push_back(added);
            port = &ports.back();
        }
        if (port->info.nComNumber == 0) port->info.nComNumber = n;
    }
    for (Port& port : ports) {
        if (port.info.nComNumber != 0 || port.name.compare(0, 4, "ttyS") != 0) continue;
        const std::string digits = port.name.substr(4);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 3) {
            continue;
        }
        const int n = atoi(digits.c_str()) + 1;
        if (n <= kMaxComNumber && !mapped[n]) port.info.nComNumber = n;
    }
}

// flock holders, from /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:1e:3 0 EOF",
// the device as major:minor (hex) of the file system and the inode. Lines
// with "->" are waiters, not holders.
void MarkFlocked(const std::string& root, std::vector<Port>& ports) {
    std::ifstream locks(root + "/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            unsigned int fsMajor = 0, fsMinor = 0;
            unsigned long long inode = 0;
            char extra = 0;
            if (sscanf(word.c_str(), "%x:%x:%llu%c", &fsMajor, &fsMinor, &inode, &extra) != 3) {
                continue;
            }
            for (Port& port : ports) {
                if (major(port.device) == fsMajor && minor(port.device) == fsMinor &&
                    port.inode == inode) {
                    port.info.nBusy = 1;
                }
            }
            break;
        }
    }
}

bool Running(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// UUCP lock files, "LCK..ttyUSB0", that terminal programs take: the pid in
// ASCII (or, in the old form, as four binary bytes) of a running process.
void MarkLockFiles(const std::string& root, std::vector<Port>& ports) {
    for (Port& port : ports) {
        for (const char* directory : {"/var/lock", "/run/lock"}) {
            std::ifstream file(root + directory + "/LCK.." + port.name, std::ios::binary);
            if (!file) continue;
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            long pid = strtol(text.c_str(), nullptr, 10);
            if (pid <= 0 && text.size() == 4) memcpy(&pid, text.data(), 4);
            if (Running(pid)) port.info.nBusy = 1;
        }
    }
}

// Every descriptor in /proc/<pid>/fd that this user may look at.
void MarkOpenDescriptors(const std::string& root, std::vector<Port>& ports) {
    const std::string proc = root + "/proc";
    for (const std::string& pid : Entries(proc)) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = proc + "/" + pid + "/fd";
        for (const std::string& fd : Entries(fds)) {
            struct stat info;
            if (stat((fds + "/" + fd).c_str(), &info) != 0) continue;
            if (Port* port = Find(ports, info)) port->info.nBusy = 1;
        }
    }
}

void Describe(Port& port) {
    QelPortInfo& info = port.info;
    if (info.szDescription[0] != '\0') return;
    std::string text = info.szProduct;
    if (text.empty() && info.szManufacturer[0] != '\0') text = info.szManufacturer;
    if (text.empty()) text = info.szDriver;
    if (text.empty()) text = port.name;
    Put(info.szDescription, text);
}

}  // namespace

int QelListPorts(const char* rootText, QelPortInfo* out, int capacity) {
    std::string root = rootText != nullptr ? rootText : "";
    while (!root.empty() && root.back() == '/') root.pop_back();

    std::vector<Port> ports;
    ScanSysfs(root, ports);
    ScanById(root, ports);
    AssignComNumbers(ports);
    MarkFlocked(root, ports);
    MarkLockFiles(root, ports);
    MarkOpenDescriptors(root, ports);
    for (Port& port : ports) Describe(port);

    std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
        const int left = a.info.nComNumber != 0 ? a.info.nComNumber : kMaxComNumber + 1;
        const int right = b.info.nComNumber != 0 ? b.info.nComNumber : kMaxComNumber + 1;
        if (left != right) return left < right;
        return strcmp(a.info.szPath, b.info.szPath) < 0;
    });
    for (int i = 0; i < capacity && i < static_cast<int>(ports.size()); ++i) out[i] = ports[i].info;
    return static_cast<int>(ports.size());
}
