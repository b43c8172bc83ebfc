// Loading a library of the system folder by its full path.
#include "platform/win32/system_library.h"

#include "platform/core_primitives.h"

QEL_KERNEL_API DWORD QEL_WINAPI GetSystemDirectoryA(char* buffer, DWORD size);
QEL_KERNEL_API HANDLE QEL_WINAPI LoadLibraryA(LPCSTR fileName);

namespace {

// The system folder's path is far shorter; a longer one loads nothing.
const DWORD kPathRoom = 260;

}  // namespace

HANDLE QelLoadSystemLibrary(const char* name) {
    char* path = static_cast<char*>(QelAlloc(kPathRoom));
    if (path == nullptr) return nullptr;
    HANDLE module = nullptr;
    DWORD at = GetSystemDirectoryA(path, kPathRoom);
    if (at > 0 && at < kPathRoom) {
        if (path[at - 1] != '\\') path[at++] = '\\';
        for (const char* c = name; *c != '\0' && at < kPathRoom - 1; ++c) path[at++] = *c;
        path[at] = '\0';
        module = LoadLibraryA(path);
    }
    QelFree(path);
    return module;
}
