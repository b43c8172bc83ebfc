// The kinds of line the POSIX backend opens, each behind the same calls: a
// terminal (termios) and a line across the network (net_line.h). The kind
// is chosen once, when QelLineOpen opens the line, and the line interface's
// calls (platform/line.h, line.cpp) go to its table from then on; none of
// them asks which kind it has.
#ifndef QEL_UART_POSIX_LINE_CALLS_H
#define QEL_UART_POSIX_LINE_CALLS_H

#include "platform/kernel.h"
#include "platform/line.h"
#include "platform/line_controls.h"

namespace qel_posix {

struct File;

struct LineCalls {
    BOOL (*read)(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
    BOOL (*write)(File& file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);
    BOOL (*getSettings)(File& file, QelLineSettings* held);
    BOOL (*configure)(File& file, const QelLineSettings& asked);
    BOOL (*setModem)(File& file, QelModemLine which, int on);
    BOOL (*setBreak)(File& file, int on);
    BOOL (*discardInput)(File& file);
    // Whether the line still takes calls that only record (the waits).
    bool (*answers)(File& file);
    // The reader's timing (reader_wait.h): the longest the line keeps bytes
    // back, the size of the packets it hands them on in (0: none), and the
    // received bytes it dropped since the last call.
    DWORD (*deliveryPeriod)(File& file);
    DWORD (*packetBytes)(File& file);
    DWORD (*bytesLost)(File& file);
    // The controls beyond the settings (platform/line_controls.h); a line
    // without them fails with "not supported by this line".
    BOOL (*rs485)(File& file, const QelRs485& asked);
    int (*lowLatency)(File& file, int on);
    void (*extras)(File& file, QelLineExtras* held);
};

// A terminal: files.cpp reads and writes it, serial.cpp sets it.
extern const LineCalls kTerminalLine;
// A line across the network (net_line.cpp).
extern const LineCalls kNetworkLine;

// The terminal's reads and writes (files.cpp).
BOOL ReadTerminal(File& file, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
BOOL WriteTerminal(File& file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);

// The terminal's controls beyond the settings (line_controls.cpp).
BOOL TerminalRs485(File& file, const QelRs485& asked);
int TerminalLowLatency(File& file, int on);
void TerminalExtras(File& file, QelLineExtras* held);
// The same for a line that has none of them: each refuses as not supported.
BOOL NoRs485(File& file, const QelRs485& asked);
int NoLowLatency(File& file, int on);
void NoExtras(File& file, QelLineExtras* held);

// Whether `fd` is a pseudo-terminal, which keeps 8 bits without parity and
// has no modem lines.
bool IsPseudoTerminal(int fd);
// Fails a control the line does not have: the errno value `code` with the
// sentence "not supported by this line: <path>" where the driver has no
// such call (ENOTTY, EINVAL, EOPNOTSUPP), else the system's words.
BOOL NotSupported(File& file, int code);

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_LINE_CALLS_H
