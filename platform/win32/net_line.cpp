// Lines across the network in the Windows builds (net_line.h): the table of
// their handles, each call handed to the network client, and the reasons of
// their failures kept for the calling thread.
#include "platform/win32/net_line.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line_failure.h"
#include "platform/net/net_client.h"

namespace {

using qel_net::NetClient;
using qel_net::NetFault;

// The first network line's handle; the others follow four apart.
const ULONG_PTR kNetHandleBase = 0x7E510001u;
// Network lines open at once in one process.
const DWORD kMostLines = 256;
// Threads whose last network failure is kept at once: the core asks for a
// reason right after the failure, on the failing thread, so a few more than
// the threads that fail at the same moment do.
const DWORD kNoteSlots = 32;
// Opens under way at once whose thread a cancel can reach; an open past
// them is not cancelled by its thread, and ends within its bounds.
const DWORD kOpeningSlots = 32;

// Win32's codes for what this file refuses itself.
const DWORD kTooManyOpen = 4;     // ERROR_TOO_MANY_OPEN_FILES
const DWORD kInvalidHandle = 6;   // ERROR_INVALID_HANDLE
const DWORD kNotSupported = 50;   // ERROR_NOT_SUPPORTED
const DWORD kNoMemory = 8;        // ERROR_NOT_ENOUGH_MEMORY

// A lock for the few instructions of a table's update.
class SpinHeld {
public:
    explicit SpinHeld(int* lock) : lock_(lock) {
        while (__atomic_exchange_n(lock_, 1, __ATOMIC_ACQUIRE) != 0) Sleep(0);
    }
    ~SpinHeld() { __atomic_store_n(lock_, 0, __ATOMIC_RELEASE); }
    SpinHeld(const SpinHeld&) = delete;
    SpinHeld& operator=(const SpinHeld&) = delete;

private:
    int* lock_;
};

struct NetLine {
    NetClient* client;
    // The table's count while the handle is open, and one per call inside.
    int calls;
    DWORD firstByteMs;
};

NetLine* g_lines[kMostLines];
int g_linesLock;

// Why a thread's last call on a network line failed.
struct Note {
    DWORD thread;
    DWORD code;
    char text[kQelReasonSize];
};

Note g_notes[kNoteSlots];
DWORD g_nextNote;
int g_notesLock;

// The opens under way, by their thread, so that a cancel of the thread
// (QelLineCancel while the line has no handle yet: a reader that connects
// again) ends their waits.
struct Opening {
    DWORD thread;
    NetClient* client;
};

Opening g_openings[kOpeningSlots];
int g_openingsLock;

// Notes the calling thread's open under way; false when no slot is free.
bool EnterOpening(NetClient* client) {
    SpinHeld held(&g_openingsLock);
    for (Opening& opening : g_openings) {
        if (opening.client == nullptr) {
            opening = Opening{GetCurrentThreadId(), client};
            return true;
        }
    }
    return false;
}

void LeaveOpening(NetClient* client) {
    SpinHeld held(&g_openingsLock);
    for (Opening& opening : g_openings) {
        if (opening.client == client) opening = Opening{0, nullptr};
    }
}

// Keeps the reason of the calling thread's failure and sets its last error
// to the failure's code.
void NoteFailure(DWORD code, const char* text) {
    const DWORD thread = GetCurrentThreadId();
    {
        SpinHeld held(&g_notesLock);
        Note* note = nullptr;
        for (Note& n : g_notes) {
            if (n.thread == thread) note = &n;
        }
        if (note == nullptr) note = &g_notes[g_nextNote++ % kNoteSlots];
        note->thread = thread;
        note->code = code;
        QelCopyText(note->text, sizeof note->text, text);
    }
    SetLastError(code);
}

// Fails a call with the client's fault; a control this kind of line lacks
// is refused as the COM ports' drivers refuse one.
BOOL Failed(const NetFault& fault) {
    NoteFailure(fault.unsupported ? kNotSupported : fault.code, fault.unsupported ? "" : fault.text);
    return 0;
}

// The slot of a network line's handle, or kMostLines for any other value.
DWORD SlotOf(HANDLE line) {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(line);
    if (value < kNetHandleBase || (value - kNetHandleBase) % 4 != 0) return kMostLines;
    const ULONG_PTR slot = (value - kNetHandleBase) / 4;
    return slot < kMostLines ? static_cast<DWORD>(slot) : kMostLines;
}

HANDLE HandleOf(DWORD slot) {
    return reinterpret_cast<HANDLE>(kNetHandleBase + static_cast<ULONG_PTR>(slot) * 4);
}

// Lets go of a line; the last to let go frees it.
void Release(NetLine* line) {
    if (__atomic_sub_fetch(&line->calls, 1, __ATOMIC_ACQ_REL) != 0) return;
    qel_net::NetClose(line->client);
    QelFree(line);
}

// A network line's open handle held for a call's length; a handle that is
// none fails the call.
class Held {
public:
    explicit Held(HANDLE handle) {
        const DWORD slot = SlotOf(handle);
        if (slot < kMostLines) {
            SpinHeld held(&g_linesLock);
            line_ = g_lines[slot];
            if (line_ != nullptr) __atomic_add_fetch(&line_->calls, 1, __ATOMIC_ACQ_REL);
        }
        if (line_ == nullptr) NoteFailure(kInvalidHandle, "");
    }
    ~Held() {
        if (line_ != nullptr) Release(line_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    explicit operator bool() const { return line_ != nullptr; }
    NetLine* operator->() const { return line_; }

private:
    NetLine* line_ = nullptr;
};

// Puts an open line into the table: its handle, or INVALID_HANDLE_VALUE
// when every slot is taken.
HANDLE Enter(NetLine* line) {
    SpinHeld held(&g_linesLock);
    for (DWORD slot = 0; slot < kMostLines; ++slot) {
        if (g_lines[slot] == nullptr) {
            g_lines[slot] = line;
            return HandleOf(slot);
        }
    }
    return INVALID_HANDLE_VALUE;
}

// A reason naming the path, for the refusals of this file.
void NoteWithPath(DWORD code, const char* first, const char* path, const char* last) {
    char text[kQelReasonSize];
    DWORD at = 0;
    const char* parts[] = {first, path, last};
    for (const char* part : parts) {
        for (const char* c = part; *c != '\0' && at + 1 < sizeof text; ++c) text[at++] = *c;
    }
    text[at] = '\0';
    NoteFailure(code, text);
}

}  // namespace

bool QelIsNetLineHandle(HANDLE line) { return SlotOf(line) < kMostLines; }

HANDLE QelNetLineOpen(const char* path) {
    NetFault fault{};
    NetClient* client = qel_net::NetCreate(path, &fault);
    if (client == nullptr) {
        Failed(fault);
        return INVALID_HANDLE_VALUE;
    }
    auto* line = static_cast<NetLine*>(QelAlloc(sizeof(NetLine)));
    if (line == nullptr) {
        qel_net::NetClose(client);
        NoteWithPath(kNoMemory, "cannot open ", path, " (Not enough memory)");
        return INVALID_HANDLE_VALUE;
    }
    const bool cancellable = EnterOpening(client);
    const bool connected = qel_net::NetConnect(client, &fault);
    if (cancellable) LeaveOpening(client);
    if (!connected) {
        qel_net::NetClose(client);
        QelFree(line);
        Failed(fault);
        return INVALID_HANDLE_VALUE;
    }
    *line = NetLine{client, 1, 0};
    const HANDLE handle = Enter(line);
    if (handle == INVALID_HANDLE_VALUE) {
        NoteWithPath(kTooManyOpen, "cannot open ", path, ": too many network lines are open");
        Release(line);
    }
    return handle;
}

BOOL QelNetLineClose(HANDLE handle) {
    const DWORD slot = SlotOf(handle);
    NetLine* line = nullptr;
    if (slot < kMostLines) {
        SpinHeld held(&g_linesLock);
        line = g_lines[slot];
        g_lines[slot] = nullptr;
    }
    if (line == nullptr) {
        NoteFailure(kInvalidHandle, "");
        return 0;
    }
    // The calls still running on other threads end at once; the last frees.
    qel_net::NetStop(line->client);
    Release(line);
    return 1;
}

BOOL QelNetLineRead(HANDLE handle, void* buffer, DWORD size, DWORD* got) {
    DWORD count = 0;
    if (got != nullptr) *got = 0;
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    const DWORD wait = __atomic_load_n(&line->firstByteMs, __ATOMIC_ACQUIRE);
    const bool ok = qel_net::NetRead(line->client, buffer, size, wait, &count, &fault);
    if (got != nullptr) *got = count;
    return ok ? 1 : Failed(fault);
}

BOOL QelNetLineWrite(HANDLE handle, const void* bytes, DWORD count, DWORD* written) {
    DWORD put = 0;
    if (written != nullptr) *written = 0;
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    const bool ok = qel_net::NetWrite(line->client, bytes, count, &put, &fault);
    if (written != nullptr) *written = put;
    return ok ? 1 : Failed(fault);
}

// The write's bound is the client's own: a write that no byte leaves for
// its stall bound ends short, as on POSIX.
BOOL QelNetLineSetWaits(HANDLE handle, DWORD firstByteMs, DWORD) {
    Held line(handle);
    if (!line) return 0;
    __atomic_store_n(&line->firstByteMs, firstByteMs, __ATOMIC_RELEASE);
    return 1;
}

BOOL QelNetLineCancel(HANDLE handle) {
    Held line(handle);
    if (!line) return 0;
    qel_net::NetCancel(line->client);
    return 1;
}

BOOL QelNetLineCancelOpen(HANDLE thread) {
    const DWORD id = thread != nullptr ? GetThreadId(thread) : 0;
    if (id == 0) return 0;
    BOOL found = 0;
    SpinHeld held(&g_openingsLock);
    for (const Opening& opening : g_openings) {
        if (opening.client != nullptr && opening.thread == id) {
            qel_net::NetCancel(opening.client);
            found = 1;
        }
    }
    return found;
}

BOOL QelNetLineGetSettings(HANDLE handle, QelLineSettings* held) {
    Held line(handle);
    if (!line) return 0;
    qel_net::NetGetSettings(line->client, held);
    return 1;
}

BOOL QelNetLineConfigure(HANDLE handle, const QelLineSettings* asked) {
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    return qel_net::NetConfigure(line->client, *asked, &fault) ? 1 : Failed(fault);
}

BOOL QelNetLineSetModem(HANDLE handle, QelModemLine which, int on) {
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    return qel_net::NetSetModem(line->client, which, on != 0, &fault) ? 1 : Failed(fault);
}

BOOL QelNetLineSetBreak(HANDLE handle, int on) {
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    return qel_net::NetSetBreak(line->client, on != 0, &fault) ? 1 : Failed(fault);
}

BOOL QelNetLineDiscardInput(HANDLE handle) {
    Held line(handle);
    if (!line) return 0;
    NetFault fault{};
    return qel_net::NetPurge(line->client, true, false, &fault) ? 1 : Failed(fault);
}

// A network line keeps no error state that holds its reads up: this only
// tells whether the handle is still open.
BOOL QelNetLineClearErrors(HANDLE handle) {
    Held line(handle);
    return line ? 1 : 0;
}

BOOL QelNetLineAnswers(HANDLE handle) {
    // A read of no bytes asks whether the connection stands.
    unsigned char none = 0;
    DWORD count = 0;
    return QelNetLineRead(handle, &none, 0, &count);
}

DWORD QelNetLineBytesLost(HANDLE handle) {
    Held line(handle);
    return line ? qel_net::NetBytesLost(line->client) : 0;
}

bool QelNetLineFailure(DWORD code, char* text, DWORD size) {
    const DWORD thread = GetCurrentThreadId();
    SpinHeld held(&g_notesLock);
    for (const Note& note : g_notes) {
        if (note.thread == thread && note.code == code && note.text[0] != '\0') {
            QelCopyText(text, size, note.text);
            return true;
        }
    }
    return false;
}
