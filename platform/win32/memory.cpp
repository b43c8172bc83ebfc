// The core's memory on Windows (blocks from the process heap), and how its
// readers wait for the line.
#include "platform/core_primitives.h"

// The COM port kind's timing, behind line_kinds.cpp.
#include "platform/win32/com_line.h"

#include "platform/win32/heap.h"
#include "platform/reader_wait.h"
#include "platform/win32/overlapped_line.h"

void* QelAlloc(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void QelFree(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// Windows hosts built for this DLL expect its reader's timing and the
// driver settings that go with it: the reader polls unless the host asks
// otherwise. A waiting read waits at most the poll's pause, so that a stop
// waits no longer than a poll even with a driver that ignores the cancel of
// a read.
//
// That bound is for a line opened without overlapped I/O (wake-on-input
// switched on after the open): Wine's serial code, for one, lets a
// synchronous read wait out its time-out whatever CancelSynchronousIo asks.
// A line opened for a waiting reader is opened overlapped, and its waits,
// which a cancel always ends, may be long (QelLineLongestInputWait).
int QelWakeOnInputByDefault() { return 0; }
DWORD QelLongestInputWait() { return 10; }

int QelOverlappedLinesAllowed() { return 1; }

// Windows tells no adapter's latency timer to a program without a driver
// query of its own; the common adapters' default is 16 ms. GetTickCount
// steps with the system timer, about every 15.6 ms by default.
DWORD QelLineDeliveryPeriod(HANDLE) { return 16; }
DWORD QelClockStep() { return 16; }

// What is behind an open COM port (a USB adapter, a built-in UART) is the
// setup API's to tell, which the DLL asks only for the port list, not for
// each read; most COM ports today are USB adapters, so the reader counts a
// full-speed adapter's 64-byte packets.
DWORD QelLinePacketBytes(HANDLE) { return 64; }

// A COM port's driver keeps its losses to itself (ClearCommError's flags).
DWORD QelLineBytesLost(HANDLE) { return 0; }

// Windows has no change notice for a device's name that kernel32 alone
// gives; a reconnecting reader looks again on its own period.
int QelWaitForDevice(const char*, DWORD) { return kDeviceCannotWatch; }
