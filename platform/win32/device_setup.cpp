// Loads the setup API, the configuration manager and the registry calls at
// run time, so that the DLL's import table names kernel32 alone and a system
// without one of them still lists its COM names. Each library is loaded by
// its full path in the system folder: a DLL of the same name beside the host
// or in the current folder is never taken instead.
#include "platform/win32/device_setup.h"

#include "platform/win32/system_library.h"

QEL_KERNEL_API void* QEL_WINAPI GetProcAddress(HANDLE module, LPCSTR name);
QEL_KERNEL_API BOOL QEL_WINAPI FreeLibrary(HANDLE module);

namespace {

// Stores the entry point `name` of `module` in `slot` (a function pointer of
// the entry point's type), or null when the module lacks it.
template <typename Function>
void Resolve(HANDLE module, const char* name, Function* slot) {
    void* address = module != nullptr ? GetProcAddress(module, name) : nullptr;
    static_assert(sizeof address == sizeof *slot, "entry points are plain pointers");
    QelCopy(slot, &address, sizeof *slot);
}

}  // namespace

void QelDeviceSetupLoad(QelDeviceSetup* setup) {
    QelFill(setup, 0, sizeof *setup);
    HANDLE setupApi = QelLoadSystemLibrary("setupapi.dll");
    HANDLE configManager = QelLoadSystemLibrary("cfgmgr32.dll");
    HANDLE registry = QelLoadSystemLibrary("advapi32.dll");
    setup->modules[0] = setupApi;
    setup->modules[1] = configManager;
    setup->modules[2] = registry;
    Resolve(setupApi, "SetupDiGetClassDevsA", &setup->GetClassDevs);
    Resolve(setupApi, "SetupDiEnumDeviceInfo", &setup->EnumDeviceInfo);
    Resolve(setupApi, "SetupDiGetDeviceRegistryPropertyA", &setup->GetDeviceRegistryProperty);
    Resolve(setupApi, "SetupDiOpenDevRegKey", &setup->OpenDevRegKey);
    Resolve(setupApi, "SetupDiEnumDeviceInterfaces", &setup->EnumDeviceInterfaces);
    Resolve(setupApi, "SetupDiGetDeviceInterfaceDetailA", &setup->GetDeviceInterfaceDetail);
    Resolve(setupApi, "SetupDiDestroyDeviceInfoList", &setup->DestroyDeviceInfoList);
    Resolve(configManager, "CM_Get_Parent", &setup->GetParent);
    Resolve(configManager, "CM_Get_Device_IDA", &setup->GetDeviceId);
    Resolve(configManager, "CM_Get_DevNode_PropertyW", &setup->GetNodeProperty);
    Resolve(configManager, "CM_Register_Notification", &setup->RegisterNotification);
    Resolve(configManager, "CM_Unregister_Notification", &setup->UnregisterNotification);
    Resolve(registry, "RegQueryValueExA", &setup->QueryValue);
    Resolve(registry, "RegCloseKey", &setup->CloseKey);
}

void QelDeviceSetupRelease(QelDeviceSetup* setup) {
    for (HANDLE module : setup->modules) {
        if (module != nullptr) FreeLibrary(module);
    }
    QelFill(setup, 0, sizeof *setup);
}
