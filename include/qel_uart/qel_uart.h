// qel_uart: frame-level access to a device on a serial line.
//
// One CQel_Uart stands for one serial line. The host constructs it, starts
// receiving on a numbered COM port with OpenPort, takes received frames one at
// a time (oldest first) with ReadPortData, sends frames with WritePortData,
// stops with ClosePort and destroys the object.
//
// Frames on the line begin with 0x7E and carry their own total length, high
// byte first, in bytes 8 and 9. A received frame is 12 to 1024 bytes long.
//
// Threads:
//  - Any number of host threads may call ReadPortData at once, also while the
//    reader thread that OpenPort started is running.
//  - WritePortData may be called from any thread while the port is started;
//    the reader thread calls it too, with (nullptr, 0), to ask for the last
//    frame again. Two sends never interleave their bytes on the line.
//  - The checksum operations keep no state and may be called from any thread.
//  - OpenPort, ClosePort and the line operations (Open, Close, CleanUp,
//    SetState, SetTimeout, OpenKnownPort, OpenCommPort) are called from one
//    host thread at a time, never concurrently with each other.
//  - Before an object is destroyed, every ReadPortData and WritePortData call
//    on it must have returned. The destructor stops a started reader and
//    closes an open line itself. A class derived from CQel_Uart that
//    overrides WritePortData calls ClosePort in its own destructor: the
//    reader may call the override until it is stopped.
//  - An override of WritePortData may call ClosePort when the reader asks
//    for a resend: the call returns at once and the reader ends as soon as
//    the override has returned; the next ClosePort, OpenPort or the
//    destructor waits (briefly) for it. The object must not be destroyed on
//    the reader thread.
//  - A process may run any number of objects, one per line. Each keeps its
//    own partial frame, kept frame, resend count and send guard; objects
//    never wait for each other and share nothing but the debugger line the
//    module writes at load and unload.
//
// Bounded stop: ClosePort, Close and the destructor return within about a
// second whatever the device does (a line that stopped draining, a device
// that vanished, a send stuck on another thread). A write into a line that
// takes nothing ends within the line's write bound (about 200 ms at 115200
// bit/s) with the bytes written so far, and ClosePort cancels a read or
// write that the reader waits in. The reader is never ended by force. Only
// code of the host's own, an override of WritePortData that does not
// return, can hold the reader past the bound: ClosePort then returns without
// it, the port cannot be started again until it has ended, and the object
// must outlive it.
//
// Creating and destroying objects: on the stack, as a member, or with new
// and delete in the host (also through a CPortBase pointer, and for classes
// derived from CQel_Uart). new and delete of CQel_Uart and of derived classes
// use the class's own allocation functions, which the library provides, so
// the memory is taken and given back by the same module whatever C runtime
// the host was built with (debug or release, static or shared). Do not free
// an object with anything but delete, nor delete memory that the host's own
// allocator gave out and then built a CQel_Uart in (placement new): destroy
// such an object by calling its destructor and free the memory yourself.
//
// The class layout and the order of the virtual operations are part of the
// binary interface.
#ifndef QEL_UART_QEL_UART_H
#define QEL_UART_QEL_UART_H

#include <stddef.h>

#include "packet_pool.h"
#include "win32_types.h"

// The abstract port interface.
class CPortBase {
public:
    virtual ~CPortBase() {}

    // Probes COM1 to COM16; writes the numbers of the ports that can be
    // opened, ascending, into `ports` (room for 16) and returns how many.
    virtual unsigned short GetPortCount(unsigned char* ports) = 0;
    virtual int OpenPort(unsigned char port) = 0;
    virtual int ClosePort() = 0;
    virtual unsigned short ReadPortData(unsigned char* buffer, unsigned long length) = 0;
    virtual unsigned short WritePortData(unsigned char* data, unsigned long length) = 0;
};

class QEL_UART_API CQel_Uart : public CPortBase {
public:
    CQel_Uart();
    // A copy takes the source's port number, time-out value and port name.
    // It gets a pool, a stop event and line state of its own and starts
    // Stopped with no line, nothing held and no frame kept; nothing is shared
    // with the source.
    CQel_Uart(const CQel_Uart& other);
    // Stops a started reader and closes an open line, then frees the pool.
    ~CQel_Uart() override;
    // The target is stopped and its line closed first, and its line state
    // starts afresh; then it takes the source's port number, time-out value
    // and port name.
    CQel_Uart& operator=(const CQel_Uart& other);

    // Allocation of objects made with new, by the library's module (see
    // "Creating and destroying objects" above). Placement new stays
    // available.
    static void* operator new(size_t bytes);
    static void* operator new[](size_t bytes);
    static void operator delete(void* block) noexcept;
    static void operator delete[](void* block) noexcept;
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

    // 1 while a line is held, else 0.
    int IsOpen() const;

    // Serial line access. Open takes a device path ("\\.\COM3", or on Linux
    // also a path such as "/dev/ttyUSB0"); it returns 1 when the line was
    // opened exclusively, else 0. A path over 255 characters is refused. Close
    // the held line before opening another.
    int Open(char* const path);
    // 1 when the line was closed or none was held; 0 when closing failed.
    int Close();
    // Discards received input that nobody has read yet. Always returns 0.
    int CleanUp();
    // Baud rate in bit/s; data bits; parity 0 none, 1 odd, 2 even, 3 mark,
    // 4 space (sent, never checked on input); stop bits 0 one, 2 two.
    // 1 when the line took the settings, else 0.
    int SetState(unsigned long baudRate, unsigned char byteSize, unsigned char parity,
                 unsigned char stopBits);
    // Records `value` and gives the line reads that return at once and writes
    // that end, with the bytes written so far, once the longest frame's time
    // on the wire at the line's rate plus 100 ms has passed (about 200 ms at
    // 115200 bit/s). Returns the platform's result, non-zero for success.
    int SetTimeout(unsigned long value);
    // Opens COM port `port` and configures it. Returns `port` when the line
    // opened (even if it refused the settings), else 0. On Linux only a
    // terminal opens: /dev/null, /dev/zero or a regular file is refused.
    int OpenKnownPort(int port, unsigned long baudRate, unsigned char byteSize,
                      unsigned char parity, unsigned char stopBits, int timeout);
    // OpenKnownPort on the stored port number; the last argument is unused.
    int OpenCommPort(unsigned long baudRate, unsigned char byteSize, unsigned char parity,
                     unsigned char stopBits, int unused);

    // A null `ports` probes nothing and returns 0.
    unsigned short GetPortCount(unsigned char* ports) override;

    // Opens COM port `port` at 115200 bit/s, 8 data bits, no parity, two stop
    // bits and starts the reader thread. Always returns 1; IsOpen tells
    // whether the line opened. On a started object it changes nothing. A
    // line the host opened with Open is closed first; if it cannot be
    // closed, the reader reads from it.
    int OpenPort(unsigned char port) override;
    // Stops the reader, closes the line and discards up to 100 queued frames,
    // oldest first; frames still queued stay readable. The reader is never
    // ended by force: it finishes the pass under way (about 10 ms) and ends;
    // a read or write it waits in is cancelled. Returns within about a second
    // in every case (see "Bounded stop" above). Returns 1 when the object was
    // started with a line open, else 0.
    int ClosePort() override;

    // Copies the oldest queued frame into `buffer` and returns its length, or
    // 0 when none is queued. `length` is the room in `buffer`; 0 stands for
    // 1024 bytes, the longest frame, as hosts that pass no length expect. A
    // buffer of 1024 bytes always takes a frame. A frame longer than `length`
    // does not fit: it is taken from the queue and dropped, the call returns
    // 0, and the next call returns the frame behind it. A null `buffer`
    // takes nothing and returns 0.
    unsigned short ReadPortData(unsigned char* buffer, unsigned long length) override;
    // A fresh send (data, 0 to 1024 bytes) writes the bytes and keeps them
    // for resends; more than 1024 bytes, or null with a non-zero length, is
    // refused. Sends on one object go out one at a time in the order they
    // came; a fresh send that has not had its turn within 2 s returns 0. A
    // resend request (nullptr, 0) writes the kept frame again, at most three
    // times after each fresh send; a resend request that finds another send
    // under way returns 0 and is not counted. Returns the bytes written.
    unsigned short WritePortData(unsigned char* data, unsigned long length) override;

    // Start routine of the reader thread; `object` is the CQel_Uart.
    static unsigned long QEL_WINAPI ReadData_Thread(void* object);

    // Checksums of the two frame formats carried inside the line framing.
    // They keep no state and read only the bytes they are given (none for a
    // count of 0 or below); any thread may call them at any time.
    //
    // Lesk frame, L bytes, 19 <= L <= 65535:
    //   bytes 0 to 12        header, not covered
    //   bytes 13 to L-7      covered by the checksum (L-19 bytes)
    //   bytes L-6 to L-3     not covered
    //   byte  L-2            marker, 0x03; not covered
    //   byte  L-1            checksum: CalcCheckSum over the covered bytes
    //
    // Vamo frame, a 12-byte header and n payload bytes (n given by the
    // caller, not read from the frame):
    //   bytes 0 to 9         header, covered
    //   bytes 10 and 11      checksum field, low-order byte first, covered
    //   bytes 12 to 11+n     payload, covered
    // To fill in the field, set it to 0, compute CalcVamoCheckSum(frame,
    // frame + 12, n) and store the result low-order byte first.

    // The 8-bit Lesk checksum over `count` bytes: 0x32 minus their sum,
    // modulo 256, so that the bytes and the checksum add up to 0x32. Null
    // `bytes` count as none (0x32).
    unsigned char CalcCheckSum(unsigned char* bytes, int count);
    // The 16-bit Internet checksum (one's complement of the one's-complement
    // sum of 16-bit words taken low-order byte first) over a 12-byte header,
    // or none when it is null, and `count` payload bytes; an odd count adds
    // the last byte as a word whose high-order byte is 0. A null payload, like
    // a null header, contributes nothing.
    unsigned short CalcVamoCheckSum(unsigned char* header, unsigned char* payload, int count);
    // 1 when the Lesk frame of `length` bytes has the right checksum byte and
    // the marker 0x03 at byte length-2, else 0. A length below 19 or above
    // 65535, or a null frame, gives 0 and reads nothing.
    int Check_Lesk(unsigned char* frame, int length);
    // 1 when the Vamo frame with `payloadCount` bytes after its 12-byte header
    // is good, that is when the checksum over all of it is 0, else 0. Where
    // the checksum of the frame with a zero field is 0x0000, a field holding
    // 0xFFFF passes as well. A null frame gives 0.
    int Check_Vamo(unsigned char* frame, int payloadCount);

protected:
    CPacketPool* m_pRxPool;     // always &m_RxPool
    HANDLE m_hReadThread;       // reader thread; null while none runs
    HANDLE m_hReadStopEvent;    // manual-reset; signalled to stop the reader
    int m_bReadThreadDone;      // 1 once the reader has left its loop
    int m_bStarted;             // 1 from OpenPort until ClosePort
    CPacketPool m_RxPool;
    HANDLE m_hPort;             // the line; INVALID_HANDLE_VALUE while none
    char m_szPortName[256];     // device path of the open line
    DWORD m_dwTimeout;          // last value given to SetTimeout
    int m_nPortNumber;          // COM port that OpenCommPort opens
    unsigned char* m_pPacket;   // frame the assembler last completed
    unsigned short m_wPacketLen;

private:
    // The companion functions (qel_uart_ext.h) start the reader on a path and
    // look at the line; they add no member.
    friend struct QelUartCompanion;

    // The frame assembler: examines one chunk read from the line.
    int CheckPacket(unsigned char* chunk, unsigned short length);
};

#endif  // QEL_UART_QEL_UART_H
