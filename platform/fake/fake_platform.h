// A scripted stand-in for the kernel services, for unit tests.
//
// Ports are paths that the test declares; reads serve prepared chunks in
// order, exactly as prepared, from one shared script or from a script of the
// port's own; writes, and every other call with its values,
// are recorded; any call can be made to fail on demand. Events, threads and
// critical sections are real, so the reader thread runs as it does on a line.
#ifndef QEL_UART_FAKE_PLATFORM_H
#define QEL_UART_FAKE_PLATFORM_H

#include <map>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/win32/comm.h"
#include "platform/win32/device_setup.h"
#include "platform/line_controls.h"

namespace qel_fake {

enum class Op {
    CreateFileA,
    CloseHandle,
    ReadFile,
    WriteFile,
    EscapeCommFunction,
    GetCommState,
    SetCommState,
    SetCommTimeouts,
    ClearCommError,
    PurgeComm,
    CreateThread,
    CreateEventA,
    SetEvent,
    ResetEvent,
    WaitForSingleObject,
    Sleep,
    CancelSynchronousIo,
    // The calls on a handle opened with FILE_FLAG_OVERLAPPED.
    GetOverlappedResult,
    CancelIoEx,
    Alloc,
    OutputDebugStringA,
    // The Windows port list and watch: DOS device names, and the entry
    // points of platform/win32/device_setup.h with the loads behind them.
    QueryDosDeviceA,
    LoadLibraryA,
    FreeLibrary,
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInfo,
    SetupDiGetDeviceRegistryPropertyA,
    SetupDiOpenDevRegKey,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    CM_Get_Parent,
    CM_Get_Device_IDA,
    CM_Get_DevNode_PropertyW,
    CM_Register_Notification,
    CM_Unregister_Notification,
    RegQueryValueExA,
    RegCloseKey,
    SetRs485,       // QelLineSetRs485 (platform/line_controls.h)
    SetLowLatency,  // QelLineSetLowLatency
};

const char* OpName(Op op);

// One platform call with the values it was given. Each call fills the
// fields that name its own arguments; the others stay 0.
struct Call {
    explicit Call(Op o) : op(o) {}
    Op op;
    HANDLE handle = nullptr;
    std::string text;                   // path (CreateFileA), text (debug), name (event)
    DWORD access = 0;                   // CreateFileA
    DWORD shareMode = 0;                // CreateFileA
    DWORD attributes = 0;               // CreateFileA: flags and attributes
    DWORD bytesAsked = 0;               // ReadFile, WriteFile
    DWORD function = 0;                 // EscapeCommFunction
    DWORD flags = 0;                    // PurgeComm; SetLowLatency: on
    DWORD rs485[3] = {};                // SetRs485: on, delay before, delay after
    DWORD stackSize = 0;                // CreateThread
    DWORD creationFlags = 0;            // CreateThread
    DWORD manualReset = 0;              // CreateEventA
    DWORD initialState = 0;             // CreateEventA
    DWORD milliseconds = 0;             // WaitForSingleObject, Sleep
    DWORD blockSize = 0;                // Alloc: bytes asked for
    DWORD property = 0;                 // SPDRP_ code; filter flags (CM_Register_Notification)
    DEVINST node = 0;                   // the device node asked about
    std::string answer;                 // what a setup, configuration or registry call gave
    bool ok = true;                     // what the call reported
    DWORD error = 0;                    // the last error a call that failed set
    bool pending = false;               // ReadFile, WriteFile: left under way (ERROR_IO_PENDING)
    const OVERLAPPED* overlapped = nullptr;  // ReadFile, WriteFile, GetOverlappedResult, CancelIoEx
    std::vector<unsigned char> bytes;   // bytes written (WriteFile), read (ReadFile)
    DCB dcb{};                          // SetCommState
    COMMTIMEOUTS timeouts{};            // SetCommTimeouts
};

class Platform {
public:
    static Platform& Get();

    // Forgets ports, scripts, failures, records and the count of live
    // blocks; waits for the threads that the fake started. Call between
    // tests.
    void Reset();

    // A device that CreateFileA can open, once at a time.
    void AddPort(const std::string& path);

    // The next ReadFile on a port without a script of its own delivers
    // exactly `chunk` (empty: nothing), after the clock behind GetTickCount
    // has moved ahead by `afterMs`: the line was silent that long before the
    // read returned. Such ports share this one script.
    void QueueRead(std::vector<unsigned char> chunk, DWORD afterMs = 0);
    // The same for the port at `path` alone: from its first chunk on, a
    // handle opened on `path` reads this script and no other, so that two
    // objects on two ports are fed apart.
    void QueueReadOn(const std::string& path, std::vector<unsigned char> chunk, DWORD afterMs = 0);
    // Chunks not yet read: of every script, and of the script of `path`.
    size_t PendingReads() const;
    size_t PendingReadsOn(const std::string& path) const;
    // Once every queued chunk of every script has been read, waits on events
    // report them signalled, so a reader thread ends after the script.
    void StopWhenReadsDone(bool stop);

    // After `skip` calls of `op` that succeed, the next `count` calls fail
    // (count -1: all further calls).
    void Fail(Op op, int skip = 0, int count = 1);
    // WriteFile accepts at most `bytes` per call (short writes).
    void LimitWrites(DWORD bytes);
    // While held, every WriteFile waits before it writes until the hold is
    // released, so that a test can keep a send under way. Reset releases it.
    void HoldWrites(bool hold);
    // WriteFile calls waiting in a hold.
    int HeldWrites() const;
    // The same for ReadFile: while held, every read waits until released.
    void HoldReads(bool hold);
    int HeldReads() const;
    // A read or write waiting in a hold is ended by CancelSynchronousIo on
    // its thread, and fails; with `cancellable` false it waits on regardless,
    // as a driver that ignores the request would.
    void HoldsCancellable(bool cancellable);
    // While held, a thread from CreateThread whose start routine has
    // returned is not seen to end: waits on its handle time out.
    void HoldThreadEnds(bool hold);
    // The clock behind GetTickCount, a monotonic millisecond count, jumps
    // ahead by `ms` and stays ahead until Reset, so a test can run out a
    // bound at once.
    void AdvanceClock(DWORD ms);
    // From now until Reset the clock moves only when a test or a scripted
    // read moves it, so that waits computed from it are exact.
    void FreezeClock();
    // Sleep really sleeps (default: it only yields).
    void RealSleep(bool real);
    // Whether objects made from now on wait for input (default: they poll),
    // and the longest wait of one read (default 10 ms) that the reader asks
    // for. A read that waits serves the next chunk as it comes; an empty
    // chunk is a wait that ended without bytes.
    void WakeOnInputByDefault(bool wake);
    void LongestInputWait(DWORD ms);
    // The delivery period the line reports to the reader (default 16 ms),
    // and the size of the packets its adapter hands bytes on in (default 0,
    // bytes as they come).
    void DeliveryPeriod(DWORD ms);
    void PacketBytes(DWORD bytes);
    // Whether a line opened for a reader that waits for input is opened with
    // FILE_FLAG_OVERLAPPED, as the DLL opens it (default: no, as for a host
    // that switches wake-on-input on after the open).
    //
    // On such a handle, ReadFile and WriteFile need an OVERLAPPED record
    // (without one they fail with ERROR_INVALID_PARAMETER, as under Wine). A
    // read completes at once when the next chunk of the script is there (no
    // afterMs); otherwise it is left under way, and a wait on its event
    // serves the chunk once the wait reaches the chunk's afterMs (the clock
    // moves ahead that far), times out at once with the clock moved by the
    // wait when it is shorter, and times out at once for an empty chunk,
    // which is a wait that ended without bytes. With no chunk left, or reads
    // held, the read stays under way until CancelIoEx ends it. A write
    // completes at once, unless writes are held: then a wait with a bound
    // on its event times out at once, the clock moved by the bound, and only
    // CancelIoEx ends it. ClearCommError counts the bytes left of a chunk
    // that a read has begun.
    void OverlappedLines(bool overlapped);
    // Overlapped reads and writes under way.
    int CallsUnderWay() const;

    // A node of the device tree that the setup API, the configuration
    // manager and the registry answer from (platform/win32/device_setup.h),
    // numbered from 1 in the order added. A port's node names its parent
    // node (a composite device's function, the USB device) by instance id.
    struct Device {
        std::string instanceId;  // "USB\\VID_0403&PID_6001\\A12345"
        std::string parent;      // instance id of the parent node; empty: a root
        enum Class { Other, Ports, Modem } setupClass = Other;
        bool comInterface = false;  // exposes the COM port interface class
        std::string interfacePath;  // that interface's path; empty: none to tell
        std::string portName;       // PortName in the device's key; empty: none
        // SPDRP_ code to value: one text, or the list of a multi-string
        // (SPDRP_HARDWAREID).
        std::map<DWORD, std::vector<std::string>> properties;
        // The text the bus driver reported (a USB device's product string);
        // empty: none.
        std::u16string busReported;
    };
    void AddDevice(Device device);
    // A DOS device name and the device behind it, as QueryDosDeviceA tells.
    void AddDosDevice(const std::string& name, const std::string& target);
    // QueryDosDeviceA without a name fails at every size, so that a list
    // probes the names one by one.
    void DosNameListFails(bool fails);
    // The libraries of device_setup.h are missing (every entry point null),
    // or only CM_Register_Notification and its pair are (before Windows 8).
    void DeviceSetupMissing(bool missing);
    void NotificationsMissing(bool missing);
    // Calls every callback registered with CM_Register_Notification with
    // `action`, on the calling thread as the system calls them on one of its
    // own; returns how many were called.
    int Notify(DWORD action);
    // Registrations made and not yet unregistered.
    int Registrations() const;

    std::vector<Call> Calls() const;
    std::vector<Call> Calls(Op op) const;
    int Count(Op op) const;
    // The bytes of each WriteFile that succeeded, as written.
    std::vector<std::vector<unsigned char>> Writes() const;
    std::vector<std::string> DebugLines() const;

    // Handles that were created and not yet closed.
    int OpenHandles() const;
    // EnterCriticalSection calls not yet matched by LeaveCriticalSection.
    int HeldLocks() const;
    // EnterCriticalSection calls since Reset.
    int LocksTaken() const;
    // Blocks from QelAlloc not yet released.
    int LiveBlocks() const;

private:
    Platform() = default;
};

inline Platform& Fake() { return Platform::Get(); }

}  // namespace qel_fake

#endif  // QEL_UART_FAKE_PLATFORM_H
