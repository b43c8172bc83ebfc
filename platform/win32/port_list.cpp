// The port list on Windows, from the kernel's DOS device names: COM<n>
// exists when QueryDosDevice knows the name, and its target (the device
// behind it, such as "\Device\Serial0") describes it. Nothing is opened.
#include "platform/kernel.h"
#include "platform/port_list.h"

namespace {

// The COM numbers that OpenPort can name.
const int kMaxComNumber = 255;
// Room for a target: device paths are short, but a name may have several.
const DWORD kTargetSize = 1024;

// Writes `text` at `at` in `to` (of `size` characters) and returns the new
// end; the text stays terminated and is cut when it does not fit.
int Append(char* to, int at, int size, const char* text) {
    while (*text != '\0' && at < size - 1) to[at++] = *text++;
    to[at] = '\0';
    return at;
}

int AppendNumber(char* to, int at, int size, int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    char text[12];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return Append(to, at, size, text);
}

}  // namespace

int QelListPorts(const char*, QelPortInfo* ports, int capacity) {
    // Off the stack, which has no room to spare in a host's thread.
    char* target = static_cast<char*>(QelAlloc(kTargetSize));
    if (target == nullptr) return 0;
    int count = 0;
    for (int n = 1; n <= kMaxComNumber; ++n) {
        char name[8];
        AppendNumber(name, Append(name, 0, sizeof name, "COM"), sizeof name, n);
        target[0] = '\0';
        if (QueryDosDeviceA(name, target, kTargetSize) == 0) continue;
        if (count < capacity) {
            QelPortInfo& info = ports[count];
            QelFill(&info, 0, sizeof info);
            info.nComNumber = n;
            // Whether another program holds the port cannot be told without
            // opening it.
            info.nBusy = -1;
            const int at = Append(info.szPath, 0, sizeof info.szPath, "\\\\.\\");
            Append(info.szPath, at, sizeof info.szPath, name);
            target[kTargetSize - 1] = '\0';
            Append(info.szDescription, 0, sizeof info.szDescription, target);
        }
        ++count;
    }
    QelFree(target);
    return count;
}
