// The Windows port list. The setup API knows the serial devices that are
// present, each with its PortName in the device's registry key; the
// configuration manager walks from a port's device node up to the USB device
// that carries it, whose instance id holds the vendor and product ids and the
// serial number. The DOS device names add COM ports that no setup class
// lists (and are all there is where the setup API gives nothing, as under
// Wine). Nothing is opened: an open raises DTR, which resets many boards, and
// takes a line another program may be about to open.
#include "platform/win32/port_enum.h"

namespace {

// How far above a port's device node its USB device may be: a composite
// device's function, or a vendor's bus driver (FTDIBUS), lies between.
const int kMaxLevels = 8;
// A bound on the devices of one set, far above any machine's.
const DWORD kMaxDevices = 4096;
// Room for one property or registry value, and for a DOS device's target.
const DWORD kTextRoom = 1024;
// The list of every DOS device name starts at this size and doubles up to
// the largest; without it the COM numbers up to kMaxProbed are looked up one
// by one.
const DWORD kFirstNamesRoom = 16 * 1024;
const DWORD kLargestNamesRoom = 1024 * 1024;
const int kMaxProbed = 255;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && Upper(*a) == Upper(*b)) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Whether `text` begins with `prefix`, letters in either case.
bool StartsWith(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (Upper(*text) != Upper(*prefix)) return false;
    }
    return true;
}

template <size_t N>
void Put(char (&field)[N], const char* text) {
    QelCopyText(field, N, text);
}

// "\\.\" and `name`: the path that CreateFileA opens for a DOS device name.
template <size_t N>
void PutDevicePath(char (&field)[N], const char* name) {
    Put(field, "\\\\.\\");
    QelCopyText(field + 4, N - 4, name);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Upper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "VID_0403" and the like: `tag` followed by exactly four hex digits, found
// in [from, to) at the start or after a separator.
bool FindHexTag(const char* from, const char* to, const char* tag, WORD* value) {
    for (const char* at = from; at < to; ++at) {
        if (at != from && at[-1] != '&' && at[-1] != '+' && at[-1] != '\\') continue;
        if (!StartsWith(at, tag)) continue;
        const char* digits = at + 4;
        unsigned total = 0;
        int count = 0;
        for (; count < 4 && digits + count < to; ++count) {
            const int d = HexDigit(digits[count]);
            if (d < 0) break;
            total = total * 16 + static_cast<unsigned>(d);
        }
        const char* after = digits + count;
        if (count == 4 && (after == to || HexDigit(*after) < 0)) {
            *value = static_cast<WORD>(total);
            return true;
        }
    }
    return false;
}

// "COM12" names COM port 12; "COM012", "COM" and "COMx" name none.
bool ComNumber(const char* name, int* number) {
    if (!StartsWith(name, "COM") || name[3] < '1' || name[3] > '9') return false;
    int value = 0;
    int digits = 0;
    for (const char* c = name + 3; *c != '\0'; ++c, ++digits) {
        if (*c < '0' || *c > '9' || digits == 9) return false;
        value = value * 10 + (*c - '0');
    }
    *number = value;
    return true;
}

// The records found so far, in a block that grows.
struct PortSet {
    QelPortInfo* items = nullptr;
    int count = 0;
    int room = 0;
    bool failed = false;

    ~PortSet() { QelFree(items); }

    QelPortInfo* Add() {
        if (count == room) {
            const int grown = room == 0 ? 16 : room * 2;
            QelPortInfo* block = static_cast<QelPortInfo*>(QelAlloc(sizeof(QelPortInfo) * grown));
            if (block == nullptr) {
                failed = true;
                return nullptr;
            }
            if (count > 0) QelCopy(block, items, sizeof(QelPortInfo) * count);
            QelFree(items);
            items = block;
            room = grown;
        }
        QelPortInfo* info = &items[count++];
        QelFill(info, 0, sizeof *info);
        // Windows keeps no record of who holds a port that can be read
        // without opening it.
        info->nBusy = -1;
        return info;
    }

    QelPortInfo* Find(const char* path) {
        for (int i = 0; i < count; ++i) {
            if (SameText(items[i].szPath, path)) return &items[i];
        }
        return nullptr;
    }
};

// Working buffers, off the stack: a host thread's stack has no room to spare
// and the DLL has no stack probe for large frames.
struct Scratch {
    char text[kTextRoom];
    WORD wide[kTextRoom / 2];
    char id[MAX_DEVICE_ID_LEN + 1];
    char path[sizeof(QelPortInfo::szPath)];
};

// A text property of the device: a string, or the first of a list.
bool ReadProperty(const QelDeviceSetup& setup, HDEVINFO devices, SP_DEVINFO_DATA* device,
                  DWORD property, Scratch& scratch) {
    scratch.text[0] = '\0';
    if (setup.GetDeviceRegistryProperty == nullptr) return false;
    DWORD type = 0;
    DWORD required = 0;
    // Two bytes kept back for the terminators a value may lack.
    if (!setup.GetDeviceRegistryProperty(devices, device, property, &type,
                                         reinterpret_cast<BYTE*>(scratch.text), kTextRoom - 2,
                                         &required)) {
        return false;
    }
    scratch.text[kTextRoom - 2] = '\0';
    scratch.text[kTextRoom - 1] = '\0';
    return (type == REG_SZ || type == REG_MULTI_SZ) && scratch.text[0] != '\0';
}

// The device's PortName ("COM3"), from its registry key.
bool ReadPortName(const QelDeviceSetup& setup, HDEVINFO devices, SP_DEVINFO_DATA* device,
                  Scratch& scratch) {
    scratch.text[0] = '\0';
    if (setup.OpenDevRegKey == nullptr || setup.QueryValue == nullptr) return false;
    HKEY key = setup.OpenDevRegKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                   KEY_QUERY_VALUE);
    if (key == nullptr || key == INVALID_HANDLE_VALUE) return false;
    DWORD type = 0;
    DWORD size = kTextRoom - 1;
    const LONG result = setup.QueryValue(key, "PortName", nullptr, &type,
                                         reinterpret_cast<BYTE*>(scratch.text), &size);
    if (setup.CloseKey != nullptr) setup.CloseKey(key);
    if (result != 0 || type != REG_SZ) return false;
    scratch.text[size < kTextRoom - 1 ? size : kTextRoom - 1] = '\0';
    return scratch.text[0] != '\0';
}

// `units` UTF-16 code units as UTF-8 in `out` (of `room` bytes), cut at a
// whole character and terminated; a lone surrogate becomes U+FFFD.
void PutUtf8(char* out, size_t room, const WORD* text, size_t units) {
    size_t at = 0;
    for (size_t i = 0; i < units && text[i] != 0; ++i) {
        unsigned long c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        char bytes[4];
        size_t count = 0;
        if (c < 0x80) {
            bytes[count++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[count++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[count++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[count++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        if (at + count + 1 > room) break;
        for (size_t b = 0; b < count; ++b) out[at++] = bytes[b];
    }
    out[at] = '\0';
}

// The product string the USB device reported to its hub, as UTF-8.
void FillProduct(const QelDeviceSetup& setup, DEVINST node, QelPortInfo& info, Scratch& scratch) {
    if (setup.GetNodeProperty == nullptr) return;
    DWORD type = 0;
    DWORD size = sizeof scratch.wide - sizeof(WORD);
    if (setup.GetNodeProperty(node, &kBusReportedDeviceDesc, &type,
                              reinterpret_cast<BYTE*>(scratch.wide), &size, 0) != CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return;
    }
    const size_t units = size / sizeof(WORD) < kTextRoom / 2 ? size / sizeof(WORD) : kTextRoom / 2;
    PutUtf8(info.szProduct, sizeof info.szProduct, scratch.wide, units);
}

// The path of the port's COM port interface ("\\?\USB#VID_0403&PID_6001#
// A12345#{86e0d1e0-...}"): CreateFileA opens the port by it, and it names
// the device by its instance id, so a USB device with a serial number keeps
// it whatever COM number and socket it gets.
void FillInterfacePath(const QelDeviceSetup& setup, HDEVINFO devices, SP_DEVINFO_DATA* device,
                       QelPortInfo& info, Scratch& scratch) {
    if (setup.EnumDeviceInterfaces == nullptr || setup.GetDeviceInterfaceDetail == nullptr) return;
    SP_DEVICE_INTERFACE_DATA found;
    QelFill(&found, 0, sizeof found);
    found.cbSize = sizeof found;
    if (!setup.EnumDeviceInterfaces(devices, device, &kComPortInterface, 0, &found)) return;
    QelFill(scratch.text, 0, sizeof scratch.text);
    QelCopy(scratch.text, &kInterfaceDetailSize, sizeof kInterfaceDetailSize);
    DWORD required = 0;
    if (!setup.GetDeviceInterfaceDetail(devices, &found, scratch.text, kTextRoom - 1, &required,
                                        nullptr)) {
        return;
    }
    const char* path = scratch.text + kInterfaceDetailPathAt;
    size_t length = 0;
    while (path[length] != '\0') ++length;
    // A path the record cannot hold whole would open nothing.
    if (length < sizeof info.szById) Put(info.szById, path);
}

// The USB device above the port's node: its ids, serial number and product
// string. A node with ids of its own (a composite device's function, a
// vendor's bus device) gives them until the USB device itself is found.
void FillUsb(const QelDeviceSetup& setup, DEVINST node, QelPortInfo& info, Scratch& scratch) {
    if (setup.GetDeviceId == nullptr) return;
    for (int level = 0; level < kMaxLevels; ++level) {
        QelFill(scratch.id, 0, sizeof scratch.id);
        if (setup.GetDeviceId(node, scratch.id, MAX_DEVICE_ID_LEN + 1, 0) != CR_SUCCESS) return;
        scratch.id[MAX_DEVICE_ID_LEN] = '\0';
        QelDeviceId parsed;
        const bool named = QelParseDeviceId(scratch.id, &parsed);
        if (named && (parsed.kind == QelDeviceId::kUsbDevice || info.wVendorId == 0)) {
            info.wVendorId = parsed.vendorId;
            info.wProductId = parsed.productId;
        }
        if (named && parsed.kind == QelDeviceId::kUsbDevice) {
            Put(info.szSerial, parsed.serial);
            FillProduct(setup, node, info, scratch);
            return;
        }
        // Above the port's own node, a node without ids is a hub or a bridge:
        // no USB device carries this port.
        if (!named && level > 0) return;
        DEVINST parent = 0;
        if (setup.GetParent == nullptr || setup.GetParent(&parent, node, 0) != CR_SUCCESS) return;
        node = parent;
    }
}

// One device of a set: a record when it has a PortName that is no printer
// port and names no port listed already.
void AddDevice(const QelDeviceSetup& setup, HDEVINFO devices, SP_DEVINFO_DATA* device,
               PortSet& ports, Scratch& scratch) {
    if (!ReadPortName(setup, devices, device, scratch)) return;
    if (StartsWith(scratch.text, "LPT")) return;
    PutDevicePath(scratch.path, scratch.text);
    if (ports.Find(scratch.path) != nullptr) return;
    int number = 0;
    const bool numbered = ComNumber(scratch.text, &number);
    QelPortInfo* info = ports.Add();
    if (info == nullptr) return;
    info->nComNumber = numbered ? number : 0;
    Put(info->szPath, scratch.path);
    if (ReadProperty(setup, devices, device, SPDRP_FRIENDLYNAME, scratch) ||
        ReadProperty(setup, devices, device, SPDRP_DEVICEDESC, scratch)) {
        Put(info->szDescription, scratch.text);
    }
    if (ReadProperty(setup, devices, device, SPDRP_MFG, scratch)) {
        Put(info->szManufacturer, scratch.text);
    }
    if (ReadProperty(setup, devices, device, SPDRP_SERVICE, scratch)) {
        Put(info->szDriver, scratch.text);
    }
    FillInterfacePath(setup, devices, device, *info, scratch);
    FillUsb(setup, device->DevInst, *info, scratch);
    // A port whose nodes name no USB device may still say so in its
    // hardware ids ("FTDIBUS\COMPORT&VID_0403&PID_6001").
    if (info->wVendorId == 0 && ReadProperty(setup, devices, device, SPDRP_HARDWAREID, scratch)) {
        QelDeviceId parsed;
        if (QelParseDeviceId(scratch.text, &parsed)) {
            info->wVendorId = parsed.vendorId;
            info->wProductId = parsed.productId;
        }
    }
}

void AddSet(const QelDeviceSetup& setup, const QelGuid& guid, DWORD flags, PortSet& ports,
            Scratch& scratch) {
    if (setup.GetClassDevs == nullptr || setup.EnumDeviceInfo == nullptr) return;
    HDEVINFO devices = setup.GetClassDevs(&guid, nullptr, nullptr, flags);
    if (devices == INVALID_HANDLE_VALUE || devices == nullptr) return;
    for (DWORD index = 0; index < kMaxDevices && !ports.failed; ++index) {
        SP_DEVINFO_DATA device;
        QelFill(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        if (!setup.EnumDeviceInfo(devices, index, &device)) break;
        AddDevice(setup, devices, &device, ports, scratch);
    }
    if (setup.DestroyDeviceInfoList != nullptr) setup.DestroyDeviceInfoList(devices);
}

// COM<n> of the DOS device names, unless the setup API listed it; the
// device behind the name describes it where the setup API did not.
void AddDosName(const char* name, int number, PortSet& ports, Scratch& scratch) {
    PutDevicePath(scratch.path, name);
    QelPortInfo* info = ports.Find(scratch.path);
    if (info != nullptr && info->szDescription[0] != '\0') return;
    scratch.text[0] = '\0';
    if (QueryDosDeviceA(name, scratch.text, kTextRoom) == 0) {
        // Listed a moment ago and gone: a port that left.
        if (info == nullptr) return;
    }
    scratch.text[kTextRoom - 1] = '\0';
    if (info == nullptr) {
        info = ports.Add();
        if (info == nullptr) return;
        info->nComNumber = number;
        Put(info->szPath, scratch.path);
    }
    Put(info->szDescription, scratch.text);
}

void AddDosNames(PortSet& ports, Scratch& scratch) {
    for (DWORD room = kFirstNamesRoom; room <= kLargestNamesRoom; room *= 2) {
        char* names = static_cast<char*>(QelAlloc(room));
        if (names == nullptr) break;
        // The names, each terminated, then an empty one; 0 when they do not
        // fit.
        const DWORD length = QueryDosDeviceA(nullptr, names, room);
        if (length > 0) {
            names[length < room ? length : room - 1] = '\0';
            names[room - 1] = '\0';
            for (const char* name = names; name < names + length && *name != '\0' && !ports.failed;) {
                int number = 0;
                if (ComNumber(name, &number)) AddDosName(name, number, ports, scratch);
                while (*name != '\0') ++name;
                ++name;
            }
            QelFree(names);
            return;
        }
        QelFree(names);
    }
    // No list of every name: the numbers a COM port mostly has.
    char name[8] = {'C', 'O', 'M'};
    for (int n = 1; n <= kMaxProbed && !ports.failed; ++n) {
        int at = 3;
        if (n >= 100) name[at++] = static_cast<char>('0' + n / 100);
        if (n >= 10) name[at++] = static_cast<char>('0' + n / 10 % 10);
        name[at++] = static_cast<char>('0' + n % 10);
        name[at] = '\0';
        AddDosName(name, n, ports, scratch);
    }
}

// Whether the port at `a` comes before the one at `b`: by COM number, the
// ports without one last, then by path.
bool Before(const QelPortInfo& a, const QelPortInfo& b) {
    const long long left = a.nComNumber > 0 ? a.nComNumber : 1ll << 40;
    const long long right = b.nComNumber > 0 ? b.nComNumber : 1ll << 40;
    if (left != right) return left < right;
    for (const char *x = a.szPath, *y = b.szPath;; ++x, ++y) {
        if (Upper(*x) != Upper(*y)) return Upper(*x) < Upper(*y);
        if (*x == '\0') return false;
    }
}

}  // namespace

bool QelParseDeviceId(const char* id, QelDeviceId* parsed) {
    QelFill(parsed, 0, sizeof *parsed);
    parsed->kind = QelDeviceId::kOther;
    // enumerator \ device part [ \ instance part ]
    const char* device = id;
    while (*device != '\0' && *device != '\\') ++device;
    if (*device == '\0') return false;
    ++device;
    const char* end = device;
    while (*end != '\0' && *end != '\\') ++end;
    const bool named = FindHexTag(device, end, "VID_", &parsed->vendorId) &&
                       FindHexTag(device, end, "PID_", &parsed->productId);
    if (!named) {
        parsed->vendorId = 0;
        parsed->productId = 0;
        return false;
    }
    if (!StartsWith(id, "USB\\")) return true;
    bool function = false;
    for (const char* at = device; at + 4 <= end; ++at) {
        if (StartsWith(at, "&MI_")) function = true;
    }
    if (function) {
        parsed->kind = QelDeviceId::kUsbInterface;
        return true;
    }
    parsed->kind = QelDeviceId::kUsbDevice;
    if (*end == '\\') {
        const char* serial = end + 1;
        bool madeUp = false;
        for (const char* c = serial; *c != '\0'; ++c) {
            if (*c == '&' || *c == '\\') madeUp = true;
        }
        if (!madeUp) Put(parsed->serial, serial);
    }
    return true;
}

int QelListWindowsPorts(const QelDeviceSetup& setup, QelPortInfo* out, int capacity) {
    Scratch* scratch = static_cast<Scratch*>(QelAlloc(sizeof(Scratch)));
    if (scratch == nullptr) return 0;
    PortSet ports;
    // Ports that expose the COM port interface (whatever their setup class),
    // then the ports and modem classes, whose members do not all expose it.
    AddSet(setup, kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, ports, *scratch);
    AddSet(setup, kPortsClass, DIGCF_PRESENT, ports, *scratch);
    AddSet(setup, kModemClass, DIGCF_PRESENT, ports, *scratch);
    AddDosNames(ports, *scratch);
    QelFree(scratch);
    if (ports.failed) return 0;
    // Insertion sort through a list of indexes: the records are large.
    int* order = static_cast<int*>(QelAlloc(sizeof(int) * (ports.count > 0 ? ports.count : 1)));
    if (order == nullptr) return 0;
    for (int i = 0; i < ports.count; ++i) {
        int at = i;
        while (at > 0 && Before(ports.items[i], ports.items[order[at - 1]])) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    for (int i = 0; i < capacity && i < ports.count; ++i) out[i] = ports.items[order[i]];
    QelFree(order);
    return ports.count;
}
