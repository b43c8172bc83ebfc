// The Win32 device of the Wine suites: the session's pairing of COM n with
// its device end, raw bytes both ways, and a quiet line for every test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "platform/kernel.h"
#include "platform/win32/comm.h"
#include "pty_device.h"

namespace {

// The tests open the line as COM3 and DeviceNumber looks up the device end under the same number,
// so both names must follow from this one constant.
const int kPort = 3;
const auto kWait = std::chrono::seconds(5);

// One end of the line opened directly, with reads that return at once.
class ComEnd {
public:
    explicit ComEnd(const std::string& number) {
        std::string path = "\\\\.\\COM" + number;
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // An interval of MAXDWORD with both read totals at 0 makes ReadFile return at once with
        // what has arrived, even nothing. Read's polling depends on that.
        COMMTIMEOUTS immediate = {MAXDWORD, 0, 0, 0, 0};
        SetCommTimeouts(handle_, &immediate);
    }
    ~ComEnd() { CloseHandle(handle_); }
    // The destructor closes the handle, so a copy would close it a second time.
    ComEnd(const ComEnd&) = delete;
    ComEnd& operator=(const ComEnd&) = delete;

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // A short write counts as a failure, even when WriteFile itself succeeds.
    bool Write(const Bytes& bytes) {
        DWORD put = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                         nullptr) &&
               put == bytes.size();
    }
    // Polls until `count` bytes have gathered or the time is up. The result can be shorter after a
    // timeout, and longer than `count`, since each pass takes up to 2048 bytes.
    Bytes Read(size_t count, std::chrono::milliseconds timeout) {
        Bytes got;
        WaitFor(
            [&] {
                unsigned char buffer[2048];
                DWORD n = 0;
                ReadFile(handle_, buffer, sizeof buffer, &n, nullptr);
                got.insert(got.end(), buffer, buffer + n);
                return got.size() >= count;
            },
            timeout);
        return got;
    }
    // Bytes that have arrived and wait to be read.
    DWORD Waiting() {
        DWORD errors = 0;
        COMSTAT stat = {};
        ClearCommError(handle_, &errors, &stat);
        return stat.cbInQue;
    }

private:
    HANDLE handle_;
};

// Returns the bare number, to which ComEnd adds COM, or an empty string when the variable is not
// set.
std::string DeviceNumber() {
    const char* number = getenv(("QEL_UART_DEVICE_COM" + std::to_string(kPort)).c_str());
    return number != nullptr ? number : "";
}

TEST(Win32PtyDevice, CarriesEveryByteValueBothWaysWithoutEcho) {
    PtyDevice device(kPort);
    ComEnd line(std::to_string(kPort));
    ASSERT_TRUE(line.IsOpen());
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);

    device.Send(all);
    EXPECT_EQ(line.Read(all.size(), kWait), all);
    ASSERT_TRUE(line.Write(all));
    EXPECT_EQ(device.ReceiveExactly(all.size(), kWait), all);
    // An echo on either end would turn up as extra bytes in these two short reads.
    EXPECT_TRUE(device.Receive(1, std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(line.Read(1, std::chrono::milliseconds(100)).empty());
}

TEST(Win32PtyDevice, ReceiveStopsAtTheCountAndKeepsTheRest) {
    PtyDevice device(kPort);
    ComEnd line(std::to_string(kPort));
    Bytes frame = LineFrame(30);
    ASSERT_TRUE(line.Write(frame));
    EXPECT_EQ(device.ReceiveExactly(10, kWait), Bytes(frame.begin(), frame.begin() + 10));
    EXPECT_EQ(device.Receive(100, kWait), Bytes(frame.begin() + 10, frame.end()));
}

TEST(Win32PtyDevice, StartsOnAQuietLine) {
    // This end is opened directly, so that bytes can lie unread on it before any PtyDevice exists.
    ComEnd device_end(DeviceNumber());
    ComEnd line(std::to_string(kPort));
    ASSERT_TRUE(device_end.IsOpen());
    // Bytes an earlier test left unread on both ends.
    ASSERT_TRUE(device_end.Write(LineFrame(20)));
    ASSERT_TRUE(line.Write(LineFrame(10)));
    // Without this wait, bytes still under way could arrive after the device is made and look like
    // its failure.
    ASSERT_TRUE(WaitFor([&] { return line.Waiting() == 20 && device_end.Waiting() == 10; }));

    PtyDevice device(kPort);
    // Nothing has read from either end since the wait, so only the making of `device` can have
    // emptied them.
    EXPECT_EQ(line.Waiting(), 0u);
    EXPECT_EQ(device_end.Waiting(), 0u);
    EXPECT_TRUE(device.Receive(1, std::chrono::milliseconds(100)).empty());
}

}  // namespace
