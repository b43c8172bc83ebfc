# 32-bit Windows in Microsoft's ABI, built on Linux with clang and lld-link and
# linked against no C runtime: the toolchain of the shipped DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(QEL_DLLTOOL llvm-dlltool)
set(QEL_DLLTOOL_MACHINE i386)

# Nothing here can link a program against a C runtime, so CMake's own checks
# stop at compiling.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Link with lld-link directly, without the C runtime's flags and libraries.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/clang-msvc-rules.cmake)
