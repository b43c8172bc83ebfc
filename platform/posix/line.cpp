// The line interface (platform/line.h) on the POSIX backend: each call finds
// the line's file object and hands it to the calls of the line's kind
// (line_calls.h), a terminal or a line across the network. The open, which
// chooses the kind, is in files.cpp.
#include "platform/line.h"

#include <errno.h>

#include "platform/kernel.h"
#include "platform/posix/failure.h"
#include "platform/posix/files.h"
#include "platform/posix/serial_settings.h"
#include "platform/reader_wait.h"

using namespace qel_posix;

namespace {

// Fails a call on a handle that is no open line.
BOOL NoLine() {
    NoteFailure(EBADF, "no line is open");
    return 0;
}

}  // namespace

// A line's reads and writes run side by side here whoever reads it, and a
// cancel ends a wait in any case: a waiting reader's line opens as any.
HANDLE QelLineOpenForReader(const char* path, int) { return QelLineOpen(path); }

DWORD QelLineLongestInputWait(HANDLE) { return QelLongestInputWait(); }

BOOL QelLineClose(HANDLE line) { return CloseHandle(line); }

// A read returns at once with what has arrived. With no bytes there, it
// returns at once with none (success, a count of 0), or, when the line's
// waits ask for one, waits in poll until a byte comes (it then returns what
// has arrived) or the wait has run out (success, no bytes). A cancel of the
// thread or a close of the line ends the wait at once, as a failure. A
// failure, such as a device that has gone, reports a count of 0 as well.
BOOL QelLineRead(HANDLE line, void* buffer, DWORD size, DWORD* got) {
    if (got != nullptr) *got = 0;
    Ref<File> file(line, Kind::File);
    if (!file) return NoLine();
    if (buffer == nullptr && size != 0) {
        NoteFailure(EFAULT, "no buffer to read into");
        return 0;
    }
    DWORD count = 0;
    const BOOL ok = file->calls->read(*file.get(), buffer, size, &count);
    if (got != nullptr) *got = count;
    return ok;
}

// A write returns when every byte is handed on. A line that takes no byte
// for its stall bound does not drain at all (no flow control holds a
// working line that long): the write then ends with success and the bytes
// written so far, so that no caller, the reader thread's resend requests
// included, waits on such a line without bound. A close of the line in
// another thread, or a cancel of the writing thread, ends the write at
// once, as a failure with the bytes written so far.
BOOL QelLineWrite(HANDLE line, const void* bytes, DWORD count, DWORD* written) {
    if (written != nullptr) *written = 0;
    Ref<File> file(line, Kind::File);
    if (!file) return NoLine();
    if (bytes == nullptr && count != 0) {
        NoteFailure(EFAULT, "no bytes to write");
        return 0;
    }
    DWORD put = 0;
    const BOOL ok = file->calls->write(*file.get(), bytes, count, &put);
    if (written != nullptr) *written = put;
    return ok;
}

BOOL QelLineSetWaits(HANDLE line, DWORD firstByteMs, DWORD writeMs) {
    Ref<File> file(line, Kind::File);
    if (!file || !file->calls->answers(*file.get())) return NoLine();
    file->firstByteMs.store(firstByteMs, std::memory_order_release);
    file->writeMs.store(writeMs, std::memory_order_release);
    return 1;
}

// Every wait of this backend polls the thread's cancel beside the line.
BOOL QelLineCancel(HANDLE, HANDLE thread) { return CancelSynchronousIo(thread); }

BOOL QelLineGetSettings(HANDLE line, QelLineSettings* held) {
    Ref<File> file(line, Kind::File);
    if (!file) return NoLine();
    if (held == nullptr) {
        NoteFailure(EFAULT, "");
        return 0;
    }
    *held = QelLineSettings{};
    return file->calls->getSettings(*file.get(), held);
}

BOOL QelLineConfigure(HANDLE line, const QelLineSettings* asked) {
    Ref<File> file(line, Kind::File);
    if (!file) return NoLine();
    if (asked == nullptr) {
        NoteFailure(EFAULT, "");
        return 0;
    }
    return file->calls->configure(*file.get(), *asked);
}

BOOL QelLineSetModem(HANDLE line, QelModemLine which, int on) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->setModem(*file.get(), which, on) : NoLine();
}

BOOL QelLineSetBreak(HANDLE line, int on) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->setBreak(*file.get(), on) : NoLine();
}

BOOL QelLineDiscardInput(HANDLE line) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->discardInput(*file.get()) : NoLine();
}

// Neither kind keeps an error state that holds its reads up: this only
// tells whether the line still takes calls.
BOOL QelLineClearErrors(HANDLE line) {
    Ref<File> file(line, Kind::File);
    return file && file->calls->answers(*file.get()) ? 1 : 0;
}

BOOL QelLineAnswers(HANDLE line) {
    // A read of no bytes takes nothing and fails only once the line has
    // gone.
    unsigned char none = 0;
    DWORD count = 0;
    return QelLineRead(line, &none, 0, &count);
}

DWORD QelLineDeliveryPeriod(HANDLE line) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->deliveryPeriod(*file.get()) : kCommonDeliveryPeriod;
}

DWORD QelLinePacketBytes(HANDLE line) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->packetBytes(*file.get()) : 0;
}

DWORD QelLineBytesLost(HANDLE line) {
    Ref<File> file(line, Kind::File);
    return file ? file->calls->bytesLost(*file.get()) : 0;
}
