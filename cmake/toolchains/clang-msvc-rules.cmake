# Compile and link rules for the freestanding Microsoft-ABI build, read after
# CMake's own rules for clang on Windows: no runtime library is chosen, and
# lld-link is called directly with exactly the inputs each target names.
foreach(runtime MultiThreaded MultiThreadedDLL MultiThreadedDebug MultiThreadedDebugDLL)
    set(CMAKE_CXX_COMPILE_OPTIONS_MSVC_RUNTIME_LIBRARY_${runtime} "")
endforeach()
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -DNDEBUG -g -Xclang -gcodeview")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "")

set(CMAKE_CXX_CREATE_SHARED_LIBRARY
    "<CMAKE_LINKER> /nologo /dll /nodefaultlib <LINK_FLAGS> /out:<TARGET> /implib:<TARGET_IMPLIB> <OBJECTS> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /nodefaultlib <LINK_FLAGS> /out:<TARGET> <OBJECTS> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_CONSOLE_EXE "/subsystem:console")
set(CMAKE_CXX_CREATE_WIN32_EXE "/subsystem:windows")
set(CMAKE_CXX_LINKER_WRAPPER_FLAG "")
