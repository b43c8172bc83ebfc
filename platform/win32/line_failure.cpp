// Reasons of failed line calls in the DLL: the thread's last error, in
// words for the codes a serial line gives, or on a network line the
// sentence the network client gave for it (net_line.cpp keeps it for the
// thread).
#include "platform/kernel.h"
#include "platform/line_failure.h"
#include "platform/net/net_path.h"
#include "platform/win32/net_line.h"

namespace {

// Win32's error codes that a serial line's calls give.
const DWORD kFileNotFound = 2;
const DWORD kPathNotFound = 3;
const DWORD kAccessDenied = 5;
const DWORD kInvalidHandle = 6;
const DWORD kInvalidFunction = 1;
const DWORD kNotSupported = 50;
const DWORD kInvalidParameter = 87;
const DWORD kBadCommand = 22;
const DWORD kGenFailure = 31;
const DWORD kSharingViolation = 32;
const DWORD kSemTimeout = 121;
const DWORD kInvalidName = 123;
const DWORD kOperationAborted = 995;
const DWORD kDeviceNotConnected = 1167;
const DWORD kDeviceRemoved = 1617;

// Writes `first` and `path` into `text`, cut to fit and terminated.
void Say(char* text, DWORD size, const char* first, const char* path) {
    DWORD at = 0;
    for (const char* p = first; *p != '\0' && at + 1 < size; ++p) text[at++] = *p;
    for (const char* p = path; p != nullptr && *p != '\0' && at + 1 < size; ++p) text[at++] = *p;
    text[at] = '\0';
}

// The words for `code` from `call`, or null where the core words it.
const char* Words(QelLineCall call, DWORD code) {
    const bool open = call == kQelLineOpen;
    // A driver refuses a control it does not have (RTS on a line without
    // modem lines, flow control, RS-485) in one of these ways.
    if (call == kQelLineControl &&
        (code == kNotSupported || code == kInvalidParameter || code == kInvalidFunction)) {
        return "not supported by this line: ";
    }
    switch (code) {
        case kFileNotFound:
        case kPathNotFound:
            return "no such device: ";
        case kAccessDenied:
            // A COM port open elsewhere refuses the open so; a USB adapter
            // unplugged under an open handle fails its reads and writes so.
            return open ? "busy: another program holds " : "the device went away: ";
        case kSharingViolation:
            return "busy: another program holds ";
        case kInvalidName:
            return "not a device path: ";
        case kInvalidHandle:
            return "no line is open: ";
        case kBadCommand:
        case kDeviceNotConnected:
        case kDeviceRemoved:
            return "the device went away: ";
        case kGenFailure:
            return "the device stopped answering: ";
        case kSemTimeout:
            return call == kQelLineWrite ? "the line took no byte within its write time-out: "
                                         : nullptr;
        case kOperationAborted:
            return "the call was cancelled: ";
        default:
            return nullptr;
    }
}

}  // namespace

DWORD QelLineFailure(QelLineCall call, const char* path, char* text, DWORD size) {
    const DWORD code = GetLastError();
    if (text == nullptr || size == 0) return code;
    if (path != nullptr && qel_net::IsNetworkPath(path) && QelNetLineFailure(code, text, size)) {
        return code;
    }
    const char* words = Words(call, code);
    if (words == nullptr) {
        text[0] = '\0';
    } else {
        Say(text, size, words, path);
    }
    return code;
}
