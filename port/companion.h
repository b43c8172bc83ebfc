// What the companion functions and the start of a port need of the port
// object beyond its public operations: the class names this struct its
// friend.
#ifndef QEL_UART_PORT_COMPANION_H
#define QEL_UART_PORT_COMPANION_H

#include "qel_uart/qel_uart.h"

#include "platform/kernel.h"
#include "platform/line.h"
#include "port/serial_line.h"

struct QelObjectState;

// How a line is opened and set up: the settings that SetState takes, the
// value SetTimeout records, and what becomes of DTR and of a line that
// refuses the settings.
struct QelLineSetup {
    unsigned long baudRate;
    unsigned char byteSize;
    unsigned char parity;
    unsigned char stopBits;
    int timeout;
    // A line that refuses the settings still counts as opened; else it is
    // closed again.
    bool keepRefusedSettings;
    // DTR is lowered again once the settings are taken, and there is no
    // pause for a device that wakes up on DTR.
    bool dtrLow;
};

// OpenPort's line: 115200 bit/s, 8 data bits, no parity, two stop bits, its
// time-outs and the pause for a device that wakes up on DTR. A line that
// refuses the settings still counts as opened.
inline constexpr QelLineSetup kOpenPortLine = {115200, 8,    kQelParityNone, kQelStopTwo,
                                               kWakeTimeout, true, false};

// How a start goes on once the line is set up, or could not be had.
struct QelStartPlan {
    QelLineSetup line;
    // The reader starts even when the path's line could not be had: it then
    // reads from the line still held, or notes that there is none.
    bool startWithoutLine;
    // Whether a reader starts at all (else the line is only opened and set).
    bool startReader;
    // What the line received before the start is dropped just before the
    // reader starts.
    bool discardInput;
};

struct QelUartCompanion {
    // 1 when the object is stopped and no reader of an earlier start is left
    // (one that has ended is collected); `state` is the object's, or null.
    static int MayStart(CQel_Uart& port, QelObjectState* state);
    // The start on a device path that OpenPort and the companion's starts
    // share, for an object that MayStart found stopped: closes the line the
    // host opened, opens `path` as `plan` says and starts the reader. Returns
    // 1 when the path's line was opened and set up, else 0.
    static int StartOnPath(CQel_Uart& port, QelObjectState* state, const char* path,
                           const QelStartPlan& plan);
    // Opens `path` with Open and sets it up (serial_line.cpp): SetState,
    // DTR, SetTimeout and the pause for a device that wakes up on DTR. 1
    // when the line is held and counts as opened.
    static int OpenLine(CQel_Uart& port, const char* path, const QelLineSetup& setup);
    // Read atomically: a reconnecting reader may replace the line meanwhile.
    static HANDLE Line(const CQel_Uart& port) {
        return __atomic_load_n(&port.m_hPort, __ATOMIC_ACQUIRE);
    }
    static CPacketPool* Pool(const CQel_Uart& port) { return port.m_pRxPool; }
    static const char* Name(const CQel_Uart& port) { return port.m_szPortName; }
};

#endif  // QEL_UART_PORT_COMPANION_H
