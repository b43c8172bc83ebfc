// qel_uart companion API: what hosts need around CQel_Uart without changing
// its binary interface. The port list and a watch of the ports, the
// library's version, receiving on a device path, waiting for the next frame,
// how the reader waits for the line, the line's counters and hang-up, and
// const-correct forms of the members that take pointers to bytes they only
// read. The functions have C linkage, so that their exported
// names are plain ("QelUart_ListPorts") in the DLL and the shared library.
//
// Threads: QelUart_Version, QelUart_ListPorts, QelUart_GetCounters,
// QelUart_HeadFrameLength, QelUart_SetWakeOnInput and QelUart_WakeOnInput
// may be called from any thread at any time (a port watch has its own rules,
// at QelUart_WaitPortChanges), and
// any number of host threads may wait in QelUart_WaitForFrame, beside the
// reader, ReadPortData and ClosePort. QelUart_OpenPortPath is a line
// operation like OpenPort: one host thread at a time, never beside
// OpenPort, ClosePort or the line operations on the same object.
// QelUart_LineHungUp may be called beside the reader thread, but not beside
// ClosePort or Close. Before an object is destroyed, every call on it has
// returned.
#ifndef QEL_UART_QEL_UART_EXT_H
#define QEL_UART_QEL_UART_EXT_H

#include "qel_uart.h"

// The library's version, as the build of these headers knows it. The version
// call tells which library a host actually loaded.
#define QEL_UART_VERSION_MAJOR 0
#define QEL_UART_VERSION_MINOR 1
#define QEL_UART_VERSION_PATCH 0
#define QEL_UART_VERSION "0.1.0"
// One number that grows with every release: major * 10000 + minor * 100 + patch.
#define QEL_UART_VERSION_NUMBER \
    (QEL_UART_VERSION_MAJOR * 10000 + QEL_UART_VERSION_MINOR * 100 + QEL_UART_VERSION_PATCH)

// Calling convention of the companion functions, fixed so that a host built
// with another default (/Gz) still calls them right.
#if defined(_WIN32) && !defined(_WIN64)
#define QEL_UART_CALL __cdecl
#else
#define QEL_UART_CALL
#endif

// What the system knows about one serial port, gathered without opening it.
// Every text is zero-terminated and empty when the system does not say.
struct QelPortInfo {
    // The COM number n for which OpenPort(n) opens this device, or 0 when no
    // number does (open it by path). On Linux COM n is the device named by
    // QEL_UART_COM<n>, else /dev/ttyS<n-1>; on Windows the device COM<n>.
    int nComNumber;
    // 1: a program holds the port open (see QelUart_ListPorts for what is
    // seen); 0: none was seen holding it; -1: the system cannot tell without
    // opening the port.
    int nBusy;
    // USB vendor and product ids; both 0 when the port is no USB device.
    unsigned short wVendorId;
    unsigned short wProductId;
    // The path that Open and QelUart_OpenPortPath take: "/dev/ttyUSB0",
    // "\\.\COM3".
    char szPath[256];
    // A path to the same device that stays the same across reboots and
    // re-plugging (Linux: the link in /dev/serial/by-id; Windows: the path of
    // the port's COM port interface, which holds the device's instance id).
    char szById[256];
    // The USB device's serial number, manufacturer and product strings.
    char szSerial[128];
    char szManufacturer[128];
    char szProduct[128];
    // The kernel driver ("ftdi_sio", "cdc_acm", "serial8250"), on Linux.
    char szDriver[64];
    // One line for people: the product string, the driver or the device the
    // system names behind the port.
    char szDescription[256];
};

// A time-out of QelUart_WaitForFrame that never runs out (Win32's INFINITE).
#define QEL_WAIT_FOREVER 0xFFFFFFFFul

// What QelUart_WaitForFrame tells.
#define QEL_WAIT_FRAME 1     // a frame is queued
#define QEL_WAIT_TIMEOUT 0   // none came within the time-out
#define QEL_WAIT_STOPPED -1  // the object does not receive (never started, or ClosePort)
#define QEL_WAIT_HUNG_UP -2  // reads of the line fail: its device hung up or went away

// Counts of what happened on an object's line since it was made (or last
// assigned to). Each wraps after 2^32.
struct QelCounters {
    DWORD dwFramesQueued;     // completed frames the reader queued
    DWORD dwFramesDelivered;  // frames ReadPortData handed out
    DWORD dwFramesDisplaced;  // queued frames dropped for a newer one (a full pool)
    DWORD dwBytesDropped;     // received bytes that made no frame
    DWORD dwResendsAsked;     // resend requests the reader made for such bytes
    DWORD dwResendsServed;    // resend requests that wrote the kept frame again
};

// How the reader kept in step with the frames (docs/framing.md) and with
// the line. A record of its own, so that hosts built with QelCounters as it
// is keep working.
struct QelReaderCounters {
    DWORD dwFramesGivenUp;     // held bytes given up: nothing confirmed them before the line
                               // had been silent for the settle bound (docs/framing.md)
    DWORD dwStartsFound;       // frame starts found by search and confirmed by the stream
    DWORD dwFramesShownFalse;  // frames not delivered: the bytes showed them false (a frame
                               // confirmed inside one, or bytes that contradict one held)
    DWORD dwHangUps;           // times the line's device hung up or went away
    DWORD dwReconnects;        // times the line was opened again after a hang-up
    DWORD dwFramesHeldThroughSilence;  // frames held in part through a silence longer than
                                       // the hold, delivered once the bytes confirmed them
    DWORD dwFramesFailingCheck;  // frames not delivered: they failed the frame check
                                 // (QelUart_SetFrameCheck)
};

// The frame checks a host can ask the reader to make (QelUart_SetFrameCheck).
#define QEL_CHECK_NONE 0    // none: frames are confirmed by the bytes around them (the default)
#define QEL_CHECK_VAMO 1    // a frame must pass Check_Vamo (payload: its length less 12)
#define QEL_CHECK_LESK 2    // a frame must pass Check_Lesk (19 bytes or more)
#define QEL_CHECK_EITHER 3  // a frame must pass one of the two

extern "C" {

// "0.1.0" and its parts (any pointer may be null).
QEL_UART_API const char* QEL_UART_CALL QelUart_Version(int* major, int* minor, int* patch);

// Lists the serial ports of the machine without opening any, so no modem
// line changes and no board resets. Fills up to `capacity` records, ordered
// by COM number (ports without one last, by path), and returns how many
// ports there are, which may be more than `capacity`. Never fails: no ports
// give 0.
//
// Linux: the ttys in /sys/class/tty that have a device behind them (8250
// ports where no UART answered are left out), with USB ids and strings from
// the USB device above them, the driver, and the /dev/serial/by-id link;
// then every COM number mapped by QEL_UART_COM<n> (n 1 to 255) to an
// existing device not listed yet, such as a pseudo-terminal. Busy is 1 when
// /proc/locks shows an flock on the device (what this library, and other
// programs that lock the line, take), when a lock file LCK..<name> in
// /var/lock or /run/lock names a running process, or when a process whose
// descriptors this user may see has the device open. A program of another
// user (while not root) that holds the device without any lock, or one in
// another PID namespace, is not seen.
//
// Windows: the serial devices of the setup API (the COM port interface, the
// ports and modems classes) with the PortName of each, its interface path,
// friendly name, manufacturer and driver, and the vendor and product ids,
// serial number and product string of the USB device above it (a composite
// device's from its parent); then every COM<n> of the kernel's DOS device
// names that the setup API did not list, with the device behind the name as
// the description. Where the setup API gives nothing (as under Wine) that is
// the whole list. Busy is -1: Windows tells it only to an open.
QEL_UART_API int QEL_UART_CALL QelUart_ListPorts(QelPortInfo* ports, int capacity);

// QelUart_ListPorts over another root directory: the sysfs, /dev, /proc and
// lock directories are read below `root` (for tests over a prepared tree).
// A null or empty root is the machine's own. Device paths in the records
// then begin with `root`. On Windows `root` is ignored.
QEL_UART_API int QEL_UART_CALL QelUart_ListPortsUnder(const char* root, QelPortInfo* ports,
                                                       int capacity);

// A watch of the machine's serial ports: tells, with a time-out, when the
// set of ports that QelUart_ListPorts gives has changed, port by port.
struct QelPortWatch;

// What happened to a port (QelPortChange::nChange).
#define QEL_PORT_ARRIVED 1  // listed now, not at the last look
#define QEL_PORT_LEFT 2     // listed at the last look, not now
#define QEL_PORT_PRESENT 3  // listed when the watch opened (QEL_WATCH_PRESENT)

// Flags of QelUart_OpenPortWatch. QEL_WATCH_PRESENT: the first waits report
// each port listed at the opening as QEL_PORT_PRESENT, so that a host sees
// the ports there were and those that came after with nothing between.
#define QEL_WATCH_PRESENT 1

// What QelUart_WaitPortChanges tells, besides a number of changes.
#define QEL_WATCH_TIMEOUT 0   // no change within the time-out
#define QEL_WATCH_STOPPED -1  // the watch was stopped (QelUart_StopPortWatch)
#define QEL_WATCH_FAILED -2   // no watch, no room for a change, or no memory to list the ports

// One arrival or departure: the port's record as the port list gives it (for
// a departure, as it was last listed).
struct QelPortChange {
    int nChange;  // QEL_PORT_ARRIVED, QEL_PORT_LEFT or QEL_PORT_PRESENT
    QelPortInfo port;
};

// Opens a watch of the machine's serial ports (flags: 0 or QEL_WATCH_PRESENT)
// and takes their list as it is now; changes are told against it. Returns
// null when the system gives no way to watch (Linux: /dev cannot be watched)
// or there is no memory. Memory and handles are freed by
// QelUart_ClosePortWatch.
//
// Linux: the watch is told by inotify when names come and go in /dev, in
// /dev/serial/by-id (from when it appears) and in the folder of each path
// that QEL_UART_COM<n> names at the opening, then lets the tree settle (up
// to 20 ms, so that the by-id link made just after the node is seen), lists
// the ports again and compares the lists by path. Nothing polls; no udev
// daemon is needed. A pseudo-terminal reached through a mapped link is seen
// when the link comes and goes, not when the terminal closes.
//
// Windows: the watch is called back by the configuration manager when a
// device node is enumerated, started or removed (CM_Register_Notification,
// Windows 8 and later), lets the calls settle (up to 20 ms) and lists again;
// where the system lacks it, the ports are looked at every 250 ms while a
// thread waits. Either way compared by path.
QEL_UART_API QelPortWatch* QEL_UART_CALL QelUart_OpenPortWatch(int flags);

// QelUart_OpenPortWatch over another root directory, as QelUart_ListPortsUnder
// takes it: <root>/dev is watched and the ports are listed below `root`. A
// null or empty root is the machine's own. On Windows `root` is ignored.
QEL_UART_API QelPortWatch* QEL_UART_CALL QelUart_OpenPortWatchUnder(const char* root, int flags);

// Waits up to `milliseconds` (QEL_WAIT_FOREVER: no limit; 0: one look) until
// the set of ports differs from the last look, and fills up to `capacity`
// records in `changes`: departures first, then arrivals, each in the order
// of the list. Changes beyond `capacity` are kept and returned at once by
// the next call. Returns the number of records filled, or one of the
// QEL_WATCH_ values. A port that came and went between two looks is not
// told, and one whose path stays the same is no change. When a change
// comes just before the time-out, the wait may run on by the settling time
// (20 ms on Linux) to list it whole.
//
// Any number of threads may wait at once; each change is handed to one of
// them. QelUart_StopPortWatch wakes them all.
QEL_UART_API int QEL_UART_CALL QelUart_WaitPortChanges(QelPortWatch* watch,
                                                       QelPortChange* changes, int capacity,
                                                       unsigned long milliseconds);

// Stops the watch: every thread waiting in QelUart_WaitPortChanges returns
// QEL_WATCH_STOPPED at once, and so does every later wait. Any thread, any
// time until QelUart_ClosePortWatch (a host that stops a waiting thread
// this way may join it and then close the watch). Null is ignored.
QEL_UART_API void QEL_UART_CALL QelUart_StopPortWatch(QelPortWatch* watch);

// Stops the watch (as above) and frees it: at once when no thread waits on
// it, else when the last waiter, woken by the stop, returns. Returns at
// once either way. No call on the watch may begin once the close has begun.
// Null is ignored.
QEL_UART_API void QEL_UART_CALL QelUart_ClosePortWatch(QelPortWatch* watch);

// OpenPort on a device path: opens `path` (as Open does) at 115200 bit/s, 8
// data bits, no parity, two stop bits, with OpenPort's time-outs, and starts
// the reader thread. Returns 1 when the line opened and the reader started;
// 0 when the object was already started or the line could not be opened, in
// which case nothing was started. ClosePort stops it as it stops OpenPort.
QEL_UART_API int QEL_UART_CALL QelUart_OpenPortPath(CQel_Uart* port, const char* path);

// Options of QelUart_OpenPortPathAt, or-ed together.
#define QEL_LINE_DTR_LOW 1   // lower DTR once the settings are taken (no wake-up pause)
#define QEL_LINE_NO_READER 2 // open and set the line, start no reader (to send only)
#define QEL_LINE_DISCARD_INPUT 4  // drop what the line received before the reader starts

// QelUart_OpenPortPath at the host's settings: opens `path` (as Open does),
// sets `baudRate`, `byteSize` (5 to 8), `parity` (0 none, 1 odd, 2 even, 3
// mark, 4 space) and `stopBits` (0 one, 2 two) as SetState does, sets
// OpenPort's time-outs and its 50 ms pause for a device that wakes up on
// DTR, and only then starts the reader thread, so the reader never reads the
// line at other settings. DTR is raised (Open raises it) unless
// QEL_LINE_DTR_LOW lowers it again. QEL_LINE_DISCARD_INPUT purges what the
// driver holds from before (PurgeComm) just before the reader starts, so
// that only bytes that arrive from then on make frames. Returns 1 when all
// of it was done; 0 when the object was already started, the line could not
// be opened, or it refused the settings (no terminal, or settings it cannot
// take), in which case the line is closed again and nothing was started. ClosePort stops the
// reader as it stops OpenPort; with QEL_LINE_NO_READER, Close closes the line.
// A line operation: one host thread at a time, as for QelUart_OpenPortPath.
QEL_UART_API int QEL_UART_CALL QelUart_OpenPortPathAt(CQel_Uart* port, const char* path,
                                                       unsigned long baudRate,
                                                       unsigned char byteSize,
                                                       unsigned char parity,
                                                       unsigned char stopBits, int options);

// Flow control (QelUart_SetFlowControl, QelLineState::nFlow).
#define QEL_FLOW_NONE 0      // none (what SetState and the starts set)
#define QEL_FLOW_RTS_CTS 1   // hardware: CTS gates what is sent, RTS tells the device to wait
#define QEL_FLOW_XON_XOFF 2  // software: XON (0x11) and XOFF (0x13) in the byte stream, both ways

// The longest break QelUart_SendBreak sends, in milliseconds.
#define QEL_BREAK_LONGEST 10000ul

// What the line holds, as it reports it (QelUart_GetLineState): not what was
// asked, which a driver may round (a rate) or keep (a pseudo-terminal's 8
// data bits without parity). -1 in a flag: the line has no such control.
struct QelLineState {
    DWORD dwBaudRate;        // bit/s; 0 when the line tells none
    unsigned char byteSize;  // 5 to 8
    unsigned char parity;    // SetState's codes: 0 none, 1 odd, 2 even, 3 mark, 4 space
    unsigned char stopBits;  // 0 one, 1 one and a half, 2 two
    unsigned char reserved;
    int nDtr;                // 1 raised, 0 lowered, -1 no modem lines (a pseudo-terminal)
    int nRts;                // the same; under RTS/CTS flow control the driver moves it (1)
    int nFlow;               // a QEL_FLOW_ value
    int nRs485;              // 1 RS-485 direction control on, 0 off, -1 none (Windows)
    DWORD dwRs485DelayBeforeMs;  // RTS raised this long before the first bit is sent
    DWORD dwRs485DelayAfterMs;   // and held this long after the last
    int nLowLatency;         // 1 the driver's low-latency mode on, 0 off, -1 none
    DWORD dwLatencyTimerMs;  // a USB serial adapter's latency timer; 0 where none is shown
};

// Line controls. Each is a line operation on the object's open line (one
// host thread at a time, as for SetState; the reader may run); each returns
// 1 when the line took it and 0, with the reason in QelUart_LastError, when
// it did not ("not supported by this line: /dev/pts/3", "no line is open").
// What the line then holds is told by QelUart_GetLineState. A reconnect
// gives the line back the controls the host set (RTS, flow control, RS-485,
// low latency). SetState sets no flow control, as it always has: set flow
// control after it.

// Fills `state` with what the line holds now. 1, or 0 (the record all zero)
// without a line or when the line tells nothing.
QEL_UART_API int QEL_UART_CALL QelUart_GetLineState(const CQel_Uart* port, QelLineState* state);
// Raises (1) or lowers (0) RTS. Refused under RTS/CTS flow control, where
// the driver moves RTS, and on a line without modem lines (a pseudo-terminal).
QEL_UART_API int QEL_UART_CALL QelUart_SetRts(CQel_Uart* port, int on);
// Holds the line in the break state for `milliseconds` (1 to
// QEL_BREAK_LONGEST), measured on the clock, then releases it; returns once
// it is released. A send on another thread meanwhile waits for no one: do
// not send during a break.
QEL_UART_API int QEL_UART_CALL QelUart_SendBreak(CQel_Uart* port, unsigned long milliseconds);
// Sets the flow control, a QEL_FLOW_ value, keeping the line's settings.
QEL_UART_API int QEL_UART_CALL QelUart_SetFlowControl(CQel_Uart* port, int flow);
// RS-485 direction control (Linux, where the driver has it): the driver
// raises RTS `delayBeforeMs` before it sends and lowers it `delayAfterMs`
// after the last bit. `on` 0 turns it off. Windows: not supported.
QEL_UART_API int QEL_UART_CALL QelUart_SetRs485(CQel_Uart* port, int on,
                                                unsigned long delayBeforeMs,
                                                unsigned long delayAfterMs);
// The driver's low-latency mode (Linux: ASYNC_LOW_LATENCY, and a USB serial
// adapter's latency timer set to 1 ms, or back to 16 ms with `on` 0). Returns
// 1 when done, 2 when the mode is set but the latency timer could not be
// written (the process may not: QelUart_LastError says so and names the
// file; a udev rule or root may set it), 0 when the line has no such mode.
// Windows: not supported (the adapter's timer is a driver setting there).
QEL_UART_API int QEL_UART_CALL QelUart_SetLowLatency(CQel_Uart* port, int on);

// What the system tells of a port's line controls without opening it
// (QelUart_PortControls): a port that is opened raises DTR, which resets
// many boards, so this reads only what the system shows.
struct QelPortControls {
    // A USB serial adapter's latency timer in ms (16 on most; the longest
    // it keeps received bytes back; QelUart_SetLowLatency sets 1), -1 where
    // the system shows none.
    int nLatencyTimerMs;
    // The fastest rate a UART's clock gives (the clock / 16), 0 where the
    // system shows no clock (USB adapters, pseudo-terminals).
    DWORD dwFastestBaudRate;
};

// Fills `controls` for the port at `path` (a device path, or \\.\COM<n>
// as Open takes it). Linux: the latency timer and the UART's clock in
// sysfs. Windows: the system shows neither to kernel32 alone. Returns 1
// when the system told something, else 0 (the record says nothing known).
QEL_UART_API int QEL_UART_CALL QelUart_PortControls(const char* path, QelPortControls* controls);
// The same over another root directory, as QelUart_ListPortsUnder takes it
// (`path` then begins with `root`, as the list gives it).
QEL_UART_API int QEL_UART_CALL QelUart_PortControlsUnder(const char* root, const char* path,
                                                         QelPortControls* controls);

// The line's bytes as they come, without framing, for a line held without a
// reader (Open, or QelUart_OpenPortPathAt with QEL_LINE_NO_READER): reads
// what has arrived, up to `capacity` bytes, and returns how many, 0 when
// none has (with OpenPort's time-outs a read returns at once). -1 when the
// object holds no line, when its reader runs (the reader takes the line's
// bytes), or when the read fails (the device hung up). A line operation;
// WritePortData may run beside it on another thread.
QEL_UART_API int QEL_UART_CALL QelUart_ReadLineBytes(CQel_Uart* port, unsigned char* buffer,
                                                      unsigned long capacity);

// 1 when the object holds a line whose device has hung up (a USB adapter
// unplugged, a pseudo-terminal whose other end closed), 0 while it answers
// or no line is held. IsOpen stays 1 for such a line until it is closed.
QEL_UART_API int QEL_UART_CALL QelUart_LineHungUp(const CQel_Uart* port);

// Waits up to `milliseconds` (QEL_WAIT_FOREVER: no limit) until a frame
// is queued, and returns at once when one is. Woken when the reader queues a
// frame, when ClosePort stops the object and when the line's device hangs
// up; nothing polls. Returns one of the QEL_WAIT_ values; a queued frame
// comes first (QEL_WAIT_FRAME even after a stop or a hang-up). The frame is
// not taken: ReadPortData or QelUart_ReadFrames takes it. Where several
// threads wait, the frames of one read wake one of them, which wakes the
// next while more than one frame is queued (a stop or a hang-up wakes them
// all, one after another), and another may take a frame first. Any host
// thread may wait, beside the reader and ReadPortData; the object must not
// be destroyed while one does.
QEL_UART_API int QEL_UART_CALL QelUart_WaitForFrame(CQel_Uart* port, unsigned long milliseconds);

// Takes up to `maxFrames` queued frames at once, oldest first, the way
// ReadPortData takes one: copies them back to back into `buffer` and the
// length of each into `lengths` (room for `maxFrames`), and returns how many
// it took, 0 when none is queued. It takes as many as fit `capacity` bytes;
// a frame that fits `capacity` but not the room the frames before it left
// stays queued for the next call, and a frame longer than `capacity` is
// dropped, as ReadPortData drops a frame that does not fit its buffer. One
// call takes the pool's lock twice however many frames it takes, where
// ReadPortData takes it twice a frame: a host that takes what a wake-up of
// QelUart_WaitForFrame found does so in one call. Any host thread, beside
// the reader, ReadPortData and the waits.
QEL_UART_API unsigned long QEL_UART_CALL QelUart_ReadFrames(CQel_Uart* port, unsigned char* buffer,
                                                            unsigned long capacity,
                                                            unsigned short* lengths,
                                                            unsigned long maxFrames);

// The length of the frame at the head of the queue (the one ReadPortData
// takes next), or 0 when none is queued.
QEL_UART_API unsigned short QEL_UART_CALL QelUart_HeadFrameLength(const CQel_Uart* port);

// How the object's reader thread waits for the line. With `on` 0 it polls:
// one read that returns at once, then a pause of 10 ms, so a frame waits up
// to 10 ms in the driver and an idle line costs 100 wake-ups a second. With
// `on` 1 it waits for input: its reads wait for the first byte and return as
// soon as bytes come, so a frame is queued about a millisecond after its last
// byte arrives, and an idle line wakes the reader rarely or never. Either way
// the same frames come out in the same order. The default is the platform's:
// waiting on Linux; polling in the Windows DLL, whose hosts expect its
// timing and driver settings. In the DLL, set before the line opens, it
// opens the COM port with FILE_FLAG_OVERLAPPED: the reader's wait is an
// overlapped read that ClosePort cancels at once, an idle line wakes it
// about once a minute, and a send runs beside the read; m_hPort is then an
// overlapped handle, which takes a host's own ReadFile or WriteFile only with
// an OVERLAPPED record. Set after the open, the line stays synchronous: a
// waiting read waits at most 10 ms, so the reader still wakes about 100
// times a second on an idle line, and since Windows runs the synchronous
// calls on one line handle one after the other, a send may wait up to those
// 10 ms for the reader's read to end. Any thread, any time: a started reader
// follows from its next pass (on an overlapped line, once its wait ends).
// Returns 1, or 0 for an object whose pool has no memory (its reader polls).
QEL_UART_API int QEL_UART_CALL QelUart_SetWakeOnInput(CQel_Uart* port, int on);
// 1 when the object's reader waits for input, 0 when it polls.
QEL_UART_API int QEL_UART_CALL QelUart_WakeOnInput(const CQel_Uart* port);

// Copies the object's counters into `counters`. Returns 1, or 0 (and all
// zero) for an object whose pool has no memory. Any thread, any time.
QEL_UART_API int QEL_UART_CALL QelUart_GetCounters(const CQel_Uart* port, QelCounters* counters);
// Reconnect: with `on` 1, when the object's line hangs up (a USB adapter
// unplugged, a device that resets its USB side) the reader keeps the pool
// and its queued frames, closes the dead handle and opens the same path
// again once it is back, with the settings the host asked last (the rate
// and framing of the last SetState or start that the line took, or that
// came while the device was away; DTR and RTS as the host's calls left
// them; the reader's time-outs), never those the line reported back;
// then it reads on. A line that refuses them fails that reconnect: it is
// closed and tried again as an open that failed. On Linux a path through a
// link (/dev/serial/by-id/...) is followed afresh at each open, so the
// object follows the adapter to its new ttyUSBn; the wait for it is woken when the path's folder changes, with a
// look at least every second. A frame held in part across the gap is dropped
// and counted. Meanwhile QelUart_LineHungUp returns 1 and IsOpen 0; a host
// waiting in QelUart_WaitForFrame when the line hangs up gets
// QEL_WAIT_HUNG_UP once, and a wait that begins while the device is away
// waits for its frames. ClosePort during the gap returns at once. Off (0) by
// default: a line that hangs up stays hung up until ClosePort. Any thread,
// any time; returns 1, or 0 for an object whose pool has no memory.
QEL_UART_API int QEL_UART_CALL QelUart_SetReconnect(CQel_Uart* port, int on);
// 1 when the object reconnects (QelUart_SetReconnect), 0 otherwise.
QEL_UART_API int QEL_UART_CALL QelUart_Reconnects(const CQel_Uart* port);
// The check a frame must pass before the reader delivers it, one of the
// QEL_CHECK_ values. With a check, a frame is confirmed by its checksum as
// soon as its last byte is in: a frame that fails is never delivered (it is
// counted in dwFramesFailingCheck), a frame cut short and joined to the next
// one does not pass, and after a fault the next good frame needs no
// neighbour to confirm it. QEL_CHECK_NONE, the default, delivers frames by
// what the bytes around them show (docs/framing.md). Any thread, any time;
// the reader follows from its next read. Returns 1 when set, 0 for a null
// port, an object whose pool has no memory, or a value that is no check.
QEL_UART_API int QEL_UART_CALL QelUart_SetFrameCheck(CQel_Uart* port, int check);
// The object's frame check (QEL_CHECK_NONE for a null port).
QEL_UART_API int QEL_UART_CALL QelUart_FrameCheck(const CQel_Uart* port);
// The same for the object's QelReaderCounters.
QEL_UART_API int QEL_UART_CALL QelUart_GetReaderCounters(const CQel_Uart* port,
                                                      QelReaderCounters* counters);

// Why the object's last failed line operation failed: the open of a line
// (Open, OpenPort, QelUart_OpenPortPath, QelUart_OpenPortPathAt), its
// settings (SetState and the starts' settings), a read (the reader's read
// when the line hangs up, QelUart_ReadLineBytes), a write (WritePortData,
// the resends) or a reconnect. Returns the system's error code for it (errno
// on Linux, GetLastError's value in the DLL), -1 for a failure that the
// object found itself with no system call behind it (a path too long, an
// object already started, no line open), or 0 while no operation has
// failed; writes one sentence into `text`, at most `size` - 1 characters and
// a terminator (nothing when `text` is null or `size` 0), such as "no such
// device: /dev/ttyUSB3", "busy: another program holds /dev/ttyUSB0", "no
// server answers at 10.0.0.5:4001 (Connection refused)" or "the line refuses
// 9600 7E1". The reason stays until another operation fails: a call that
// succeeds leaves it, so ask right after the failure. -1 for a null port; 0
// for an object whose pool has no memory. Any thread, any time.
QEL_UART_API int QEL_UART_CALL QelUart_LastError(const CQel_Uart* port, char* text,
                                                 unsigned long size);

// The checksums of CQel_Uart's CalcCheckSum, CalcVamoCheckSum, Check_Lesk
// and Check_Vamo (see qel_uart.h for the two frame layouts), without an
// object: the same results for the same bytes, null pointers included. They
// keep no state and any thread may call them at any time.
QEL_UART_API unsigned char QEL_UART_CALL QelUart_LeskChecksum(const unsigned char* bytes,
                                                              int count);
QEL_UART_API unsigned short QEL_UART_CALL QelUart_VamoChecksum(const unsigned char* header,
                                                               const unsigned char* payload,
                                                               int count);
QEL_UART_API int QEL_UART_CALL QelUart_CheckLesk(const unsigned char* frame, int length);
QEL_UART_API int QEL_UART_CALL QelUart_CheckVamo(const unsigned char* frame, int payloadCount);

}  // extern "C"

// The members that take pointers to bytes they never change, in forms that
// take const pointers, so that string literals and const buffers need no
// casts. Each calls the member itself (WritePortData through the virtual
// table, as a derived class expects).
namespace qel_uart {

inline int Open(CQel_Uart& port, const char* path) {
    return port.Open(const_cast<char*>(path));
}

inline unsigned short WritePortData(CQel_Uart& port, const unsigned char* data,
                                    unsigned long length) {
    return port.WritePortData(const_cast<unsigned char*>(data), length);
}

inline unsigned char CalcCheckSum(CQel_Uart& port, const unsigned char* bytes, int count) {
    return port.CalcCheckSum(const_cast<unsigned char*>(bytes), count);
}

inline unsigned short CalcVamoCheckSum(CQel_Uart& port, const unsigned char* header,
                                       const unsigned char* payload, int count) {
    return port.CalcVamoCheckSum(const_cast<unsigned char*>(header),
                                 const_cast<unsigned char*>(payload), count);
}

inline int Check_Lesk(CQel_Uart& port, const unsigned char* frame, int length) {
    return port.Check_Lesk(const_cast<unsigned char*>(frame), length);
}

inline int Check_Vamo(CQel_Uart& port, const unsigned char* frame, int payloadCount) {
    return port.Check_Vamo(const_cast<unsigned char*>(frame), payloadCount);
}

inline int OpenPortPath(CQel_Uart& port, const char* path) {
    return QelUart_OpenPortPath(&port, path);
}

inline int OpenPortPathAt(CQel_Uart& port, const char* path, unsigned long baudRate,
                          unsigned char byteSize, unsigned char parity, unsigned char stopBits,
                          int options = 0) {
    return QelUart_OpenPortPathAt(&port, path, baudRate, byteSize, parity, stopBits, options);
}

}  // namespace qel_uart

#endif  // QEL_UART_QEL_UART_EXT_H
