// A host program built the way Windows hosts are built against qel_uart.dll:
// Microsoft's ABI, the public header with dllimport, linked against
// qel_uart.lib. Freestanding like the DLL (no C runtime), so it runs under
// Wine from a Linux build. It checks the binary interface from the host's
// side: the object's layout, construction on the stack and with new, every
// virtual operation through CPortBase, a derived class's WritePortData, frames
// end to end on a COM port whose far end it plays itself, copies, deletion
// through the base pointer, and the C API's object made and freed by the
// DLL. Its own operator new and delete work as a debug C runtime's do, on a
// heap of their own with a header before each block, so that an object of
// the DLL's class freed by the wrong module would show.
//
// The session (tests/wine/session.sh) maps COM port kPort to one end of a
// pseudo-terminal pair and names the COM port of the other end in
// QEL_UART_DEVICE_COM<kPort>. One line per check; the exit code is the number
// of failed checks. "thread" lines name the threads that loaded the DLL's
// entry point, for the debugger-output check of run.sh.
#include <qel_uart/qel_uart.h>
#include <qel_uart/qel_uart_ext.h>
#include <qel_uart/qel_uart_c.h>

#include "c_host.h"
#include "platform/kernel.h"
#include "platform/win32/comm.h"

// The sizes the DLL's build holds (platform/win32/layout_check.cpp): 32-bit
// Windows, and x64.
static_assert(sizeof(CQel_Uart) == (sizeof(void*) == 8 ? 440 : 360), "the DLL's object size");
static_assert(sizeof(CPacketNode) == (sizeof(void*) == 8 ? 2080 : 2064),
              "the DLL's frame buffer size");

// kernel32 services that only this host uses.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
QEL_KERNEL_API HANDLE QEL_WINAPI GetStdHandle(DWORD which);
QEL_KERNEL_API void QEL_WINAPI ExitProcess(unsigned int code);
QEL_KERNEL_API DWORD QEL_WINAPI GetEnvironmentVariableA(LPCSTR name, char* value, DWORD size);
QEL_KERNEL_API DWORD QEL_WINAPI GetCurrentThreadId();
QEL_KERNEL_API DWORD QEL_WINAPI GetThreadId(HANDLE thread);
QEL_KERNEL_API HANDLE QEL_WINAPI OpenThread(DWORD access, BOOL inherit, DWORD threadId);
#define SYNCHRONIZE 0x00100000u
QEL_KERNEL_API HANDLE QEL_WINAPI GetProcessHeap();
QEL_KERNEL_API BOOL QEL_WINAPI HeapValidate(HANDLE heap, DWORD flags, const void* block);
QEL_KERNEL_API HANDLE QEL_WINAPI HeapCreate(DWORD options, SIZE_T initial, SIZE_T maximum);
QEL_KERNEL_API void* QEL_WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
QEL_KERNEL_API BOOL QEL_WINAPI HeapFree(HANDLE heap, DWORD flags, void* block);

// ---- the host's allocator ---------------------------------------------------

// A heap of the host's own, made first thing in mainCRTStartup, and a header
// of 16 bytes before every block, as a debug C runtime keeps them: a block of
// the host's handed to any other allocator's free is a fault that the heap
// checks below report.
HANDLE g_hostHeap = nullptr;
int g_hostBlocks = 0;
const unsigned kHostHeader = 16;

void* operator new(size_t bytes) {
    if (g_hostHeap == nullptr) __builtin_trap();
    unsigned char* block =
        static_cast<unsigned char*>(HeapAlloc(g_hostHeap, 0, bytes + kHostHeader));
    if (block == nullptr) __builtin_trap();
    ++g_hostBlocks;
    return block + kHostHeader;
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    --g_hostBlocks;
    HeapFree(g_hostHeap, 0, static_cast<unsigned char*>(block) - kHostHeader);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }

bool HeapsIntact() {
    return HeapValidate(GetProcessHeap(), 0, nullptr) != 0 &&
           HeapValidate(g_hostHeap, 0, nullptr) != 0;
}

namespace {

const int kPort = 5;
const DWORD kDeadlineMs = 5000;

// ---- output ---------------------------------------------------------------

void Print(const char* text) {
    DWORD length = 0;
    while (text[length] != '\0') ++length;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void PrintNumber(unsigned long value, unsigned base = 10) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    char text[13];
    int at = 0;
    while (count > 0) text[at++] = digits[--count];
    text[at] = '\0';
    Print(text);
}

int g_failures = 0;

bool Check(bool ok, const char* what) {
    Print(ok ? "ok   " : "FAIL ");
    Print(what);
    Print("\n");
    if (!ok) ++g_failures;
    return ok;
}

void ReportThread(DWORD id) {
    Print("thread ");
    PrintNumber(id, 16);
    Print("\n");
}

// ---- bytes ----------------------------------------------------------------

typedef unsigned char Byte;

bool Equal(const Byte* a, const Byte* b, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// A frame as the line carries it: 0x7E, its length in bytes 8 and 9.
void MakeFrame(Byte* frame, unsigned length, Byte seed) {
    for (unsigned i = 0; i < length; ++i) frame[i] = static_cast<Byte>(seed + i * 7);
    frame[0] = 0x7E;
    frame[8] = static_cast<Byte>(length >> 8);
    frame[9] = static_cast<Byte>(length & 0xFF);
}

// Appends `n` in decimal to the text at `text`.
void AppendNumber(char* text, int n) {
    while (*text != '\0') ++text;
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *text++ = digits[--count];
    *text = '\0';
}

bool TimeLeft(DWORD start) { return GetTickCount() - start < kDeadlineMs; }

// ---- the device at the far end of the line ---------------------------------

HANDLE g_device = INVALID_HANDLE_VALUE;

bool OpenDevice() {
    char name[32] = "QEL_UART_DEVICE_COM";
    AppendNumber(name, kPort);
    char number[8];
    DWORD got = GetEnvironmentVariableA(name, number, sizeof number);
    if (got == 0 || got >= sizeof number) return false;
    char path[24] = "\\\\.\\COM";
    int at = 0;
    while (path[at] != '\0') ++at;
    for (DWORD i = 0; i < got; ++i) path[at++] = number[i];
    path[at] = '\0';
    g_device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_device == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS immediate = {MAXDWORD, 0, 0, 0, 0};
    return SetCommTimeouts(g_device, &immediate) != 0;
}

bool DeviceSend(const Byte* bytes, DWORD count) {
    DWORD written = 0;
    return WriteFile(g_device, bytes, count, &written, nullptr) != 0 && written == count;
}

// Reads what the host wrote until `count` bytes have come or the deadline.
DWORD DeviceReceive(Byte* into, DWORD count) {
    DWORD got = 0;
    DWORD start = GetTickCount();
    while (got < count && TimeLeft(start)) {
        DWORD n = 0;
        ReadFile(g_device, into + got, count - got, &n, nullptr);
        got += n;
        if (n == 0) Sleep(1);
    }
    return got;
}

// Drops whatever the line holds for the device, waiting for a quiet spell.
void DeviceDrain() {
    Byte sink[256];
    DWORD quiet = GetTickCount();
    while (GetTickCount() - quiet < 50) {
        DWORD n = 0;
        ReadFile(g_device, sink, sizeof sink, &n, nullptr);
        if (n != 0) {
            quiet = GetTickCount();
        } else {
            Sleep(1);
        }
    }
}

// Polls the port for its next frame.
unsigned short ReadFrame(CPortBase& port, Byte* into) {
    DWORD start = GetTickCount();
    for (;;) {
        unsigned short n = port.ReadPortData(into, 1024);
        if (n != 0 || !TimeLeft(start)) return n;
        Sleep(2);
    }
}

// Sends a frame from the device and checks that the port hands it over whole.
bool FrameArrives(CPortBase& port, unsigned length, Byte seed) {
    static Byte sent[1024];
    static Byte got[1024];
    MakeFrame(sent, length, seed);
    if (!DeviceSend(sent, length)) return false;
    return ReadFrame(port, got) == length && Equal(got, sent, length);
}

// Sends a frame from the host and checks that the device receives it whole.
bool FrameLeaves(CPortBase& port, const Byte* frame, unsigned length) {
    static Byte got[1024];
    if (port.WritePortData(const_cast<Byte*>(frame), length) != length) return false;
    return DeviceReceive(got, length) == length && Equal(got, frame, length);
}

// ---- views of the object ----------------------------------------------------

// The object's members are protected; a derived class names them, and member
// pointers reach them on any CQel_Uart.
struct Probe : CQel_Uart {
    static HANDLE CQel_Uart::*ReaderThread() { return &Probe::m_hReadThread; }

    bool FreshState() const {
        return m_pRxPool == &m_RxPool && m_hReadThread == nullptr &&
               m_hPort == INVALID_HANDLE_VALUE && m_bStarted == 0 && m_nPortNumber == 1 &&
               m_RxPool.m_nNodes == QEL_POOL_NODES &&
               m_RxPool.m_FreeList.m_nCount == QEL_POOL_NODES &&
               m_RxPool.m_ReadyList.m_nCount == 0;
    }
    // What a copy takes from its source, and what stays its own.
    bool CopiedFrom(const Probe& source) const {
        return m_nPortNumber == source.m_nPortNumber && m_dwTimeout == source.m_dwTimeout &&
               SameText(m_szPortName, source.m_szPortName) && m_pRxPool == &m_RxPool &&
               m_hPort == INVALID_HANDLE_VALUE && m_bStarted == 0 &&
               m_RxPool.m_FreeList.m_nCount == QEL_POOL_NODES;
    }
    const char* PortName() const { return m_szPortName; }
    int Started() const { return m_bStarted; }
};

// Reports the reader thread that OpenPort started on `port`.
void ReportReader(CQel_Uart& port) {
    HANDLE reader = port.*Probe::ReaderThread();
    if (reader != nullptr) ReportThread(GetThreadId(reader));
}

// A host class that overrides WritePortData and counts the resend requests
// that reach it (on the reader thread), passing every call on to the DLL.
class Resender : public CQel_Uart {
public:
    unsigned short WritePortData(unsigned char* data, unsigned long length) override {
        if (data == nullptr && length == 0) __atomic_add_fetch(&m_resends, 1, __ATOMIC_SEQ_CST);
        return CQel_Uart::WritePortData(data, length);
    }
    int Resends() const { return __atomic_load_n(&m_resends, __ATOMIC_SEQ_CST); }

private:
    int m_resends = 0;
};

// A derived class whose own destructor records that it ran.
class Tracked : public CQel_Uart {
public:
    explicit Tracked(bool* destroyed) : m_destroyed(destroyed) {}
    ~Tracked() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

// ---- checks -----------------------------------------------------------------

void StackObject() {
    Probe port;
    Check(port.FreshState(), "stack object: the DLL's constructor laid out every member");
    Byte buffer[16];
    Check(port.IsOpen() == 0 && port.ReadPortData(buffer, sizeof buffer) == 0,
          "stack object: no line, no frame");
}

void VirtualOperations() {
    static Byte frame[64];
    CQel_Uart* port = new CQel_Uart;
    CPortBase* base = port;
    unsigned char ports[16] = {};
    unsigned short count = base->GetPortCount(ports);
    bool listed = false;
    for (unsigned short i = 0; i < count && i < 16; ++i) listed = listed || ports[i] == kPort;
    Check(listed, "CPortBase::GetPortCount lists the mapped port");
    Check(base->OpenPort(kPort) == 1 && port->IsOpen() == 1, "CPortBase::OpenPort opens the line");
    ReportReader(*port);
    Check(FrameArrives(*base, 20, 1), "CPortBase::ReadPortData returns the device's frame");
    MakeFrame(frame, 16, 2);
    Check(FrameLeaves(*base, frame, 16), "CPortBase::WritePortData reaches the device");
    Check(base->ClosePort() == 1 && port->IsOpen() == 0, "CPortBase::ClosePort closes the line");
    delete base;
    Check(HeapsIntact(), "new, then delete through CPortBase: both heaps are intact");
}

void DerivedWritePortData() {
    static Byte frame[12];
    static Byte again[12];
    Resender port;
    port.OpenPort(kPort);
    ReportReader(port);
    MakeFrame(frame, sizeof frame, 3);
    Check(FrameLeaves(port, frame, sizeof frame), "derived class: a fresh send through the DLL");
    // Bytes that cannot begin a frame make the reader ask for the last frame.
    const Byte noise[3] = {0x01, 0x02, 0x03};
    DeviceSend(noise, sizeof noise);
    DWORD start = GetTickCount();
    while (port.Resends() == 0 && TimeLeft(start)) Sleep(2);
    Check(port.Resends() >= 1, "derived class: the resend request reaches its WritePortData");
    Check(DeviceReceive(again, sizeof again) == sizeof again && Equal(again, frame, sizeof frame),
          "derived class: the DLL sends the last frame again");
    port.ClosePort();
    DeviceDrain();
}

void FramesEndToEnd() {
    static Byte frame[1024];
    static Byte twice[2 * 40];
    CQel_Uart port;
    port.OpenPort(kPort);
    ReportReader(port);
    bool all = true;
    const unsigned lengths[] = {12, 20, 300, 1024};
    for (unsigned i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        all = FrameArrives(port, lengths[i], static_cast<Byte>(10 + i)) && all;
    }
    Check(all, "frames of 12, 20, 300 and 1024 bytes arrive whole");

    // A frame split over two reads is gathered.
    MakeFrame(frame, 30, 4);
    DeviceSend(frame, 7);
    Sleep(50);
    DeviceSend(frame + 7, 23);
    static Byte got[1024];
    Check(ReadFrame(port, got) == 30 && Equal(got, frame, 30), "a frame split in two arrives whole");

    MakeFrame(frame, 40, 5);
    bool sent = port.WritePortData(frame, 40) == 40 && port.WritePortData(nullptr, 0) == 40;
    Check(sent && DeviceReceive(twice, sizeof twice) == sizeof twice && Equal(twice, frame, 40) &&
              Equal(twice + 40, frame, 40),
          "a frame sent and sent again on request");
    Check(port.ClosePort() == 1, "the port stops");
    DeviceDrain();
}

void Copies() {
    Probe source;
    source.OpenPort(kPort);
    ReportReader(source);
    char path[24] = "\\\\.\\COM";
    AppendNumber(path, kPort);
    Check(source.IsOpen() == 1 && SameText(source.PortName(), path),
          "copy source: started on the line");
    {
        Probe copy(source);
        Check(copy.CopiedFrom(source), "copy construction: settings copied, pool its own, no line");
        Probe assigned;
        Probe& result = (assigned = source);
        Check(&result == &assigned && assigned.CopiedFrom(source),
              "copy assignment: returns the target, settings copied, pool its own");
    }
    Check(source.IsOpen() == 1 && source.Started() == 1 && FrameArrives(source, 24, 6),
          "copy source: still receiving after its copies are gone");
    source.ClosePort();
}

// The host's own new and delete are its allocator's.
bool HostAllocates() {
    int* mine = new int(5);
    const bool counted = g_hostBlocks == 1;
    delete mine;
    return counted && g_hostBlocks == 0;
}

void DeleteThroughBase() {
    CPortBase* base = new CQel_Uart;
    base->OpenPort(kPort);
    CQel_Uart* port = static_cast<CQel_Uart*>(base);
    ReportReader(*port);
    // A handle of our own: the object may release its handle of the reader.
    HANDLE started = port->*Probe::ReaderThread();
    HANDLE reader = started != nullptr ? OpenThread(SYNCHRONIZE, 0, GetThreadId(started)) : nullptr;
    delete base;
    Check(reader != nullptr && WaitForSingleObject(reader, kDeadlineMs) == WAIT_OBJECT_0,
          "delete through CPortBase runs the DLL's destructor: the reader has ended");
    if (reader != nullptr) CloseHandle(reader);
    Check(HeapsIntact(), "delete through CPortBase: both heaps are intact");

    bool destroyed = false;
    CPortBase* derived = new Tracked(&destroyed);
    delete derived;
    Check(destroyed, "delete through CPortBase runs a derived class's destructor");

    CQel_Uart* several = new CQel_Uart[3];
    bool fresh = true;
    for (int i = 0; i < 3; ++i) fresh = fresh && static_cast<Probe&>(several[i]).FreshState();
    delete[] several;
    Check(fresh && HeapsIntact(), "new[] and delete[] of objects: each built, all freed");
    Check(g_hostBlocks == 0 && HostAllocates(),
          "new and delete of the class never reach the host's allocator; the host's own do");
}

// The companion functions through the DLL's plain C exports.
void Companion() {
    int major = -1, minor = -1, patch = -1;
    const char* version = QelUart_Version(&major, &minor, &patch);
    Check(SameText(version, QEL_UART_VERSION) && major == QEL_UART_VERSION_MAJOR &&
              minor == QEL_UART_VERSION_MINOR && patch == QEL_UART_VERSION_PATCH,
          "QelUart_Version gives the version of the headers");

    // The session maps COM1 to COM16 and their device ends COM101 to COM116.
    // The library holds one of them open while it lists: nothing is opened.
    static QelPortInfo ports[64];
    CQel_Uart holder;
    holder.OpenPort(kPort);
    ReportReader(holder);
    const int count = QelUart_ListPorts(ports, 64);
    bool mapped[256] = {};
    bool ordered = true, described = true;
    for (int i = 0; i < count && i < 64; ++i) {
        const int n = ports[i].nComNumber;
        if (n >= 1 && n <= 255) mapped[n] = true;
        if (i > 0 && ports[i - 1].nComNumber >= n) ordered = false;
        char path[24] = "\\\\.\\COM";
        AppendNumber(path, n);
        if (!SameText(ports[i].szPath, path) || ports[i].nBusy != -1 ||
            ports[i].szDescription[0] == '\0') {
            described = false;
        }
    }
    bool all = count >= 32;
    for (int n = 1; n <= 16; ++n) all = all && mapped[n] && mapped[n + 100];
    Check(all, "QelUart_ListPorts names COM1 to COM16 and COM101 to COM116");
    Check(ordered && described,
          "QelUart_ListPorts: ascending, each with its path, a description and busy unknown");
    holder.ClosePort();

    CQel_Uart port;
    char path[24] = "\\\\.\\COM";
    AppendNumber(path, kPort);
    const int started = QelUart_OpenPortPath(&port, path);
    ReportReader(port);
    Check(started == 1 && port.IsOpen() == 1 && FrameArrives(port, 20, 9),
          "QelUart_OpenPortPath receives on a device path");
    Check(QelUart_OpenPortPath(&port, path) == 0, "QelUart_OpenPortPath on a started object: 0");
    static Byte waited[44];
    MakeFrame(waited, sizeof waited, 11);
    Check(QelUart_WaitForFrame(&port, 0) == QEL_WAIT_TIMEOUT && DeviceSend(waited, sizeof waited) &&
              QelUart_WaitForFrame(&port, kDeadlineMs) == QEL_WAIT_FRAME &&
              QelUart_HeadFrameLength(&port) == sizeof waited,
          "QelUart_WaitForFrame returns once the device's frame is queued");
    QelCounters counters;
    Check(QelUart_GetCounters(&port, &counters) == 1 && counters.dwFramesQueued == 2 &&
              counters.dwFramesDelivered == 1 && counters.dwBytesDropped == 0,
          "QelUart_GetCounters: two frames queued, one delivered");
    Byte taken[64];
    Check(port.ReadPortData(taken, sizeof taken) == sizeof waited && Equal(taken, waited, 44),
          "the frame waited for is read");
    static Byte pair[30 + 52];
    MakeFrame(pair, 30, 12);
    MakeFrame(pair + 30, 52, 13);
    Byte batch[128];
    unsigned short lengths[4] = {};
    unsigned long got = 0;
    if (DeviceSend(pair, sizeof pair)) {
        const DWORD start = GetTickCount();
        while (got < 2 && TimeLeft(start)) {
            const unsigned long n =
                QelUart_ReadFrames(&port, batch + (got ? lengths[0] : 0),
                                   sizeof batch - (got ? lengths[0] : 0), lengths + got, 4 - got);
            got += n;
            if (n == 0) Sleep(2);
        }
    }
    Check(got == 2 && lengths[0] == 30 && lengths[1] == 52 && Equal(batch, pair, sizeof pair),
          "QelUart_ReadFrames takes the device's frames back to back with their lengths");
    Check(QelUart_LineHungUp(&port) == 0, "QelUart_LineHungUp: a live line has not hung up");
    static const Byte blank[12] = {0x7E, 1, 2, 3, 4, 5, 6, 7, 0, 12, 0, 0};
    const unsigned short sum = qel_uart::CalcVamoCheckSum(port, blank, blank + 12, 0);
    Byte filled[12];
    for (int i = 0; i < 12; ++i) filled[i] = blank[i];
    filled[10] = static_cast<Byte>(sum & 0xFF);
    filled[11] = static_cast<Byte>(sum >> 8);
    const Byte* frame = filled;
    Check(qel_uart::Check_Vamo(port, frame, 0) == 1 && qel_uart::Check_Vamo(port, blank, 0) == 0 &&
              qel_uart::WritePortData(port, frame, 12) == 12,
          "the const overloads reach the DLL's members");
    Byte echo[12];
    Check(DeviceReceive(echo, sizeof echo) == sizeof echo && Equal(echo, frame, 12),
          "a const frame reaches the device");
    port.ClosePort();
    Check(QelUart_WaitForFrame(&port, kDeadlineMs) == QEL_WAIT_STOPPED,
          "QelUart_WaitForFrame on a stopped object: at once");
}

// The C API: an object the DLL makes and frees, reached by pointer alone.
void CApi() {
    const int hostBlocks = g_hostBlocks;
    CQel_Uart* port = QelUart_Create();
    if (!Check(port != nullptr && QelUart_IsOpen(port) == 0,
               "QelUart_Create: an object, no line")) {
        return;
    }
    char path[24] = "\\\\.\\COM";
    AppendNumber(path, kPort);
    const int started =
        QelUart_OpenPortPathAt(port, path, 115200, 8, 0, 2, QEL_LINE_DISCARD_INPUT);
    ReportReader(*port);
    static Byte sent[48];
    static Byte got[QEL_UART_MAX_FRAME];
    MakeFrame(sent, sizeof sent, 21);
    unsigned short length = 0;
    if (started == 1 && DeviceSend(sent, sizeof sent)) {
        const DWORD start = GetTickCount();
        while ((length = QelUart_ReadPortData(port, got, 0)) == 0 && TimeLeft(start)) Sleep(2);
    }
    Check(length == sizeof sent && Equal(got, sent, sizeof sent),
          "QelUart_OpenPortPathAt and QelUart_ReadPortData: the device's frame");
    static Byte echo[48];
    Check(QelUart_WritePortData(port, sent, sizeof sent) == sizeof sent &&
              DeviceReceive(echo, sizeof echo) == sizeof echo && Equal(echo, sent, sizeof sent),
          "QelUart_WritePortData reaches the device");
    Check(QelUart_WritePortData(port, nullptr, 0) == sizeof sent &&
              DeviceReceive(echo, sizeof echo) == sizeof echo && Equal(echo, sent, sizeof sent),
          "QelUart_WritePortData(null, 0) sends the kept frame again");
    Check(QelUart_ClosePort(port) == 1 && QelUart_IsOpen(port) == 0, "QelUart_ClosePort stops");
    Check(QelUart_OpenPort(port, kPort) == 1 && QelUart_IsOpen(port) == 1,
          "QelUart_OpenPort opens COM5");
    ReportReader(*port);
    Check(FrameArrives(*port, 20, 22), "a frame after QelUart_OpenPort");
    // Destroy stops the reader and closes the line: another object opens it.
    QelUart_Destroy(port);
    CQel_Uart other;
    Check(QelUart_Open(&other, path) == 1 && QelUart_Close(&other) == 1,
          "QelUart_Destroy closed the line");
    Check(HeapsIntact() && g_hostBlocks == hostBlocks,
          "QelUart_Create and QelUart_Destroy: the DLL's heap, never the host's");
    // The C99 host (tests/capi/c_host.c) against the DLL: the records as C
    // lays them out, every call's answer to null pointers, and frames both
    // ways on the same COM port.
    size_t c[48];
    size_t cpp[48];
    const size_t fields = qel_c_layout(c, 48);
    bool same = fields == qel_cpp_layout(cpp, 48);
    for (size_t i = 0; same && i < fields; ++i) same = c[i] == cpp[i];
    Check(same, "the C99 host lays out the records as C++ does");
    const char* wrong = qel_c_null_calls();
    Check(wrong == nullptr, "the C99 host: each call's failure result for null pointers");
    if (wrong != nullptr) {
        Print("     first wrong: ");
        Print(wrong);
        Print("\n");
    }
    CQel_Uart* hosted = qel_c_start(path);
    if (hosted != nullptr) ReportReader(*hosted);
    static Byte three[20 + 30 + 40];
    MakeFrame(three, 20, 31);
    MakeFrame(three + 20, 30, 32);
    MakeFrame(three + 50, 40, 33);
    static Byte taken[sizeof three + QEL_UART_MAX_FRAME];
    unsigned short lengths[3] = {};
    const long collected = hosted != nullptr && DeviceSend(three, sizeof three)
                               ? qel_c_collect(hosted, taken, sizeof taken, lengths, 3, kDeadlineMs)
                               : 0;
    Check(collected == 3 && lengths[0] == 20 && lengths[1] == 30 && lengths[2] == 40 &&
              Equal(taken, three, sizeof three),
          "the C99 host takes three frames sent back to back");
    static Byte echoed[sizeof three];
    Check(collected == 3 && qel_c_send_all(hosted, taken, lengths, 3) == 3 &&
              DeviceReceive(echoed, sizeof echoed) == sizeof echoed &&
              Equal(echoed, three, sizeof three),
          "the C99 host sends them back");
    if (hosted != nullptr) qel_c_stop(hosted);
    Check(QelUart_IsOpen(nullptr) == 0 && QelUart_ReadPortData(nullptr, got, 0) == 0 &&
              QelUart_WritePortData(nullptr, nullptr, 0) == 0 &&
              QelUart_OpenPort(nullptr, 5) == 0 && QelUart_ClosePort(nullptr) == 0 &&
              QelUart_Open(&other, nullptr) == 0,
          "the C API with null pointers: each call's failure result");
    QelUart_Destroy(nullptr);
}

unsigned long QEL_WINAPI QuietThread(void*) { return 7; }

void OwnThread() {
    HANDLE thread = CreateThread(nullptr, 0, QuietThread, nullptr, 0, nullptr);
    Check(thread != nullptr && WaitForSingleObject(thread, kDeadlineMs) == WAIT_OBJECT_0,
          "a thread of the host starts and ends");
    if (thread != nullptr) {
        ReportThread(GetThreadId(thread));
        CloseHandle(thread);
    }
}

}  // namespace

extern "C" int mainCRTStartup() {
    g_hostHeap = HeapCreate(0, 0, 0);
    Print("main ");
    PrintNumber(GetCurrentThreadId(), 16);
    Print("\n");
    StackObject();
    OwnThread();
    if (Check(OpenDevice(), "the device side of the line opens")) {
        VirtualOperations();
        DerivedWritePortData();
        FramesEndToEnd();
        Copies();
        DeleteThroughBase();
        Companion();
        CApi();
    }
    Print(g_failures == 0 ? "abi host: all checks passed\n" : "abi host: checks FAILED\n");
    ExitProcess(static_cast<unsigned int>(g_failures));
    return g_failures;
}
