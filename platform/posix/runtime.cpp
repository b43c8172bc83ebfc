// Debugger output and the load and unload hooks that play the
// loader's calls of the module entry point.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel.h"

// There is no debugger to write to on Linux: the text goes to the file that
// QEL_UART_DEBUG_LOG names (appended), or nowhere when it is not set.
void QEL_WINAPI OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    const char* path = getenv("QEL_UART_DEBUG_LOG");
    if (path == nullptr || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t put = write(fd, text, left);
        if (put <= 0) break;
        text += put;
        left -= static_cast<size_t>(put);
    }
    close(fd);
}

__attribute__((constructor)) static void QelModuleLoaded() {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) static void QelModuleUnloaded() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}
