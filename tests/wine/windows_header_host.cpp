// A host that includes MinGW-w64's <windows.h> beside the library's header,
// in the order that QEL_HOST_WINDOWS_FIRST picks, with the library's own
// Win32 declarations (QEL_UART_OWN_WIN32) or with the SDK's. It uses both
// headers' names in one translation unit and runs under Wine; the exit code
// is the number of failed checks.
#if QEL_HOST_WINDOWS_FIRST
#include <windows.h>
#include <qel_uart/qel_uart.h>
#else
#include <qel_uart/qel_uart.h>
#include <windows.h>
#endif

#include <cstdio>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++g_failures;
}

}  // namespace

int main() {
    static_assert(sizeof(CQel_Uart) == 360, "the object's size");
    static_assert(sizeof(QEL_CRITICAL_SECTION) == sizeof(CRITICAL_SECTION),
                  "the pool's critical section record is the kernel's");

    CQel_Uart onStack;
    unsigned char frame[1024];
    Check(onStack.IsOpen() == 0 && onStack.ReadPortData(frame, 0) == 0,
          "an object on the stack: no line, no frame");
    Check(onStack.GetPortCount(nullptr) == 0, "GetPortCount without an array probes nothing");

    // The SDK's own services beside the object.
    const DWORD start = GetTickCount();
    CPortBase* onHeap = new CQel_Uart(onStack);
    Sleep(1);
    Check(onHeap->ClosePort() == 0 && GetTickCount() - start < 5000,
          "an object made with new, stopped at once");
    delete onHeap;

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Check(event != nullptr && CloseHandle(event) != 0, "the SDK's declarations are usable");
    std::printf("%s\n", g_failures == 0 ? "windows header host: all checks passed"
                                        : "windows header host: checks FAILED");
    return g_failures;
}
