# 64-bit Windows (x64) in Microsoft's ABI, built on Linux with clang and
# lld-link and linked against no C runtime: the toolchain of the 64-bit DLL.
# The same compile and link rules as the 32-bit build; only the target and
# the import libraries' machine differ.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(QEL_DLLTOOL llvm-dlltool)
# x64 has one calling convention and no stdcall decorations: the import
# libraries are made for this machine from undecorated names.
set(QEL_DLLTOOL_MACHINE i386:x86-64)

# Nothing here can link a program against a C runtime, so CMake's own checks
# stop at compiling.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Link with lld-link directly, without the C runtime's flags and libraries.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/clang-msvc-rules.cmake)
