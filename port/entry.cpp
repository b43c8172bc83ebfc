// The module's entry point. The Windows loader calls it at load, at every
// thread start and end, and at unload; on Linux the POSIX backend's load and
// unload hooks call it.
#include "platform/kernel.h"

extern "C" BOOL QEL_WINAPI DllMain(HANDLE, DWORD, void*) {
    OutputDebugStringA("send send  data\r\n");
    return 1;
}
