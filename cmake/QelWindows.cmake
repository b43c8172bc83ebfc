# The Windows builds, included by the top-level CMakeLists.txt when the
# toolchain targets Windows:
#  - Microsoft's ABI (cmake/toolchains/clang-msvc-i686.cmake, and
#    clang-msvc-x86_64.cmake for x64): the shipped qel_uart.dll with its import
#    library qel_uart.lib, freestanding, importing kernel32 alone, and the ABI
#    host that checks it under Wine;
#  - MinGW-w64 (cmake/toolchains/mingw-i686.cmake): the core on the Win32
#    backend as a static library, and the line-level suites for Wine.

set(QEL_WIN32_DIR ${PROJECT_SOURCE_DIR}/platform/win32)
include(cmake/QelFreestanding.cmake)

# The core without exceptions, type information or a hosted C++ library.
qel_freestanding(qel_uart_core)

# The network line's client (platform/net), freestanding like the core, in
# both builds: it runs on the Winsock socket service
# (platform/win32/socket_service.cpp).
add_library(qel_net_client OBJECT
    ${PROJECT_SOURCE_DIR}/platform/net/net_client.cpp
    ${PROJECT_SOURCE_DIR}/platform/net/net_path.cpp
    ${PROJECT_SOURCE_DIR}/platform/net/telnet.cpp)
target_link_libraries(qel_net_client PRIVATE qel_uart_internal)
target_compile_definitions(qel_net_client PRIVATE QEL_UART_OWN_WIN32)
qel_freestanding(qel_net_client)
qel_warnings(qel_net_client)

if(CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    # Declarations of our own, never <windows.h>; the class is exported.
    target_compile_definitions(qel_uart_core PRIVATE QEL_UART_OWN_WIN32 QEL_UART_BUILDING)

    # The support that a C runtime would give, used by the DLL and the ABI host
    # (which brings operator new and delete of its own).
    add_library(qel_win32_runtime OBJECT ${QEL_WIN32_DIR}/runtime.cpp)
    target_link_libraries(qel_win32_runtime PRIVATE qel_uart_internal)
    target_compile_definitions(qel_win32_runtime PRIVATE QEL_UART_OWN_WIN32)
    qel_freestanding(qel_win32_runtime)
    qel_warnings(qel_win32_runtime)

    add_library(qel_uart SHARED
        $<TARGET_OBJECTS:qel_uart_core>
        $<TARGET_OBJECTS:qel_win32_runtime>
        ${QEL_WIN32_DIR}/device_setup.cpp
        ${QEL_WIN32_DIR}/global_new.cpp
        ${QEL_WIN32_DIR}/com_line.cpp
        ${QEL_WIN32_DIR}/line_kinds.cpp
        ${QEL_WIN32_DIR}/line_controls.cpp
        ${QEL_WIN32_DIR}/line_failure.cpp
        ${QEL_WIN32_DIR}/memory.cpp
        ${QEL_WIN32_DIR}/overlapped_line.cpp
        ${QEL_WIN32_DIR}/port_enum.cpp
        ${QEL_WIN32_DIR}/port_list.cpp
        ${QEL_WIN32_DIR}/port_watch.cpp
        ${QEL_WIN32_DIR}/net_line.cpp
        ${QEL_WIN32_DIR}/socket_service.cpp
        ${QEL_WIN32_DIR}/system_library.cpp
        $<TARGET_OBJECTS:qel_net_client>
        ${QEL_WIN32_DIR}/layout_check.cpp)
    add_library(qel_uart::qel_uart ALIAS qel_uart)
    # In-tree hosts are freestanding and take the library's own Win32 types;
    # installed, the header leaves that choice to the host (<windows.h>, or
    # QEL_UART_OWN_WIN32 defined first).
    target_include_directories(qel_uart
        PUBLIC
            $<BUILD_INTERFACE:${QEL_PUBLIC_INCLUDE_DIR}>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(qel_uart PRIVATE qel_uart_internal)
    target_compile_definitions(qel_uart
        PUBLIC $<BUILD_INTERFACE:QEL_UART_OWN_WIN32>
        PRIVATE QEL_UART_BUILDING)
    # The loader calls DllMain itself.
    qel_freestanding(qel_uart ENTRY DllMain)
    # kernel32's import library, made from our own list of the services used.
    qel_import_library(qel_uart ${QEL_WIN32_DIR}/kernel32.def ${PROJECT_BINARY_DIR}/kernel32.lib)
    qel_warnings(qel_uart)

    if(QEL_UART_INSTALL)
        include(cmake/QelInstall.cmake)
    endif()

    if(QEL_UART_TESTS)
        enable_testing()
        add_subdirectory(tests/dll)
        add_subdirectory(tests/abi_host)
        add_subdirectory(tests/package)
    endif()
elseif(MINGW)
    target_compile_definitions(qel_uart_core PRIVATE QEL_UART_OWN_WIN32 QEL_UART_STATIC)

    # The core on kernel32 as a static library: the test programs link it as
    # the Linux suites link the shared library.
    add_library(qel_uart STATIC
        $<TARGET_OBJECTS:qel_uart_core>
        ${QEL_WIN32_DIR}/device_setup.cpp
        ${QEL_WIN32_DIR}/com_line.cpp
        ${QEL_WIN32_DIR}/line_kinds.cpp
        ${QEL_WIN32_DIR}/line_controls.cpp
        ${QEL_WIN32_DIR}/line_failure.cpp
        ${QEL_WIN32_DIR}/memory.cpp
        ${QEL_WIN32_DIR}/overlapped_line.cpp
        ${QEL_WIN32_DIR}/port_enum.cpp
        ${QEL_WIN32_DIR}/port_list.cpp
        ${QEL_WIN32_DIR}/port_watch.cpp
        ${QEL_WIN32_DIR}/net_line.cpp
        ${QEL_WIN32_DIR}/socket_service.cpp
        ${QEL_WIN32_DIR}/system_library.cpp
        $<TARGET_OBJECTS:qel_net_client>
        ${QEL_WIN32_DIR}/layout_check.cpp)
    # The test programs reach inside the library as the fake's tests do.
    target_link_libraries(qel_uart PUBLIC qel_uart_internal)
    target_compile_definitions(qel_uart PUBLIC QEL_UART_OWN_WIN32 QEL_UART_STATIC)
    qel_freestanding(qel_uart)
    qel_warnings(qel_uart)

    if(QEL_UART_TESTS)
        enable_testing()
        add_subdirectory(tools/devkit)
        add_subdirectory(tests/wine)
    endif()
    if(QEL_UART_TOOLS)
        add_subdirectory(tools/qel-uart)
        if(QEL_UART_TESTS)
            add_subdirectory(tests/tools)
        endif()
    endif()
else()
    message(FATAL_ERROR "Windows builds are made with cmake/toolchains/clang-msvc-i686.cmake, "
                        "clang-msvc-x86_64.cmake or mingw-i686.cmake")
endif()
