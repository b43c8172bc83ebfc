// The line's settings (platform/line.h) expressed as termios, and back. Kept free of
// any I/O so that the mapping can be read top to bottom and checked from a
// table without a tty.
#ifndef QEL_UART_POSIX_SERIAL_SETTINGS_H
#define QEL_UART_POSIX_SERIAL_SETTINGS_H

#include <termios.h>

#include "platform/kernel.h"
#include "platform/line.h"

namespace qel_posix {

// The delivery period of a line whose driver tells none: the latency timer
// of the common USB serial adapters.
const DWORD kCommonDeliveryPeriod = 16;

// The latency timer, in milliseconds, of the character device major:minor
// as the sysfs tree under `sysRoot` shows it ("/sys" on a running system);
// kCommonDeliveryPeriod where it shows none (a built-in UART, a pseudo-
// terminal, a USB driver without the timer).
DWORD DeliveryPeriodUnder(const char* sysRoot, unsigned int major, unsigned int minor);

// The bulk-in packet size of a USB serial adapter whose endpoint sysfs does
// not show: a full-speed device's, which most adapters are.
const DWORD kUsbPacketBytes = 64;

// The packet size, in bytes, of the first bulk-in endpoint of the USB device
// behind the character device major:minor, as the sysfs tree under `sysRoot`
// shows it: on the tty's own device, its parent (a usb-serial port's
// interface) or the device's other interfaces (a CDC-ACM line's data
// interface). kUsbPacketBytes for a USB device without a readable bulk-in
// endpoint; 0 for a tty with no USB device behind it. Reads nothing outside
// `sysRoot`.
DWORD PacketBytesUnder(const char* sysRoot, unsigned int major, unsigned int minor);

// The termios speed for `baud` bits per second. Only the rates that termios
// names are known; false for any other (which termios2 sets: any_rate.h).
bool SpeedForBaud(DWORD baud, speed_t& speed);

// Rewrites `tio` for `asked`: raw binary transfer, receiver on, modem
// status lines ignored, the rate, data bits, stop bits and parity (sent,
// not checked), the flow control (RTS/CTS, or XON/XOFF both ways), reads
// that return at once. A rate that termios does not name (SpeedForBaud)
// leaves the speed as it was: the caller sets it through termios2
// (any_rate.h). Fields the settings do not speak for (the control
// characters other than VMIN, VTIME and, with XON/XOFF, VSTART and VSTOP)
// are kept. Returns false, leaving `tio` as it was, for settings the line
// cannot take: rate 0, data bits outside 5 to 8, 1.5 stop bits, an unknown
// code.
bool SettingsToTermios(const QelLineSettings& asked, termios& tio);

// The settings that `tio` describes, as far as termios tells them. The
// modem lines are not part of termios: DTR and RTS read as raised.
void TermiosToSettings(const termios& tio, QelLineSettings& held);

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_SERIAL_SETTINGS_H
