// The file object behind a line handle of the POSIX backend, and the mapping
// of device names to paths.
#ifndef QEL_UART_POSIX_FILES_H
#define QEL_UART_POSIX_FILES_H

#include <atomic>
#include <string>

#include "platform/posix/handles.h"
#include "platform/posix/line_calls.h"

namespace qel_posix {

struct NetLine;

struct File : Object {
    File() : Object(Kind::File) {}
    ~File() override;
    // Wakes a read or write that waits on this line in another thread.
    void OnClose() override;

    int fd = -1;
    // Readable once the handle is closed; the waits of reads and writes poll
    // it beside fd.
    int wake = -1;
    std::atomic<bool> closing{false};
    // The tty was put in exclusive mode (TIOCEXCL) and is taken out of it
    // again before the descriptor is closed.
    bool exclusiveTty = false;
    // The calls of the line's kind, chosen when it opened.
    const LineCalls* calls = &kTerminalLine;
    // A line across the network (net_line.h): fd is its socket. Null for a
    // tty; only the network line's own calls use it.
    NetLine* net = nullptr;
    // The path the line was opened at, for the reasons of its failures.
    std::string path;
    // Bytes the last read of the line returned (0: none, or it failed).
    std::atomic<unsigned long> lastRead{0};

    // The waits of QelLineSetWaits, which another thread may set while a
    // read runs: a read waits up to firstByteMs for its first byte (0: it
    // returns at once). The write bound is kept, but a write here ends once
    // no byte has left for the line's stall bound (files.cpp).
    std::atomic<DWORD> firstByteMs{0};
    std::atomic<DWORD> writeMs{0};
};

// The path that QelLineOpen opens for `name`. "\\.\COM<n>" names COM port
// n: the path in QEL_UART_COM<n> when that is set and not empty, otherwise
// /dev/ttyS<n-1> for n from 1. Any other name is a path of its own (a
// network path among them: net_line.h). Returns false for a COM number
// that maps to nothing. For a COM number, `note` (when given) says where its
// path came from, for the reasons of a failed open.
bool ResolveDevicePath(const char* name, std::string& path, std::string* note = nullptr);

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_FILES_H
