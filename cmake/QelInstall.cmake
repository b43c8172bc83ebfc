# Install rules, in three components that the packages follow:
#   runtime      the shared library (Linux), or the DLL (Windows)
#   development  the headers, the link-time library, a CMake package
#                (find_package(qel_uart)) and, on Linux, a pkg-config file
#   tool         the qel-uart tool and its manual page (tools/qel-uart)
# Everything is relative to the prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_uart)

install(FILES ${QEL_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_uart
    COMPONENT development)

install(TARGETS qel_uart EXPORT qel_uartTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime
        NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT qel_uartTargets
    NAMESPACE qel_uart::
    DESTINATION ${QEL_CMAKE_DIR}
    COMPONENT development)

configure_package_config_file(cmake/qel_uartConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qel_uartConfig.cmake
    INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_uartConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/qel_uartConfig.cmake
    ${PROJECT_BINARY_DIR}/qel_uartConfigVersion.cmake
    DESTINATION ${QEL_CMAKE_DIR}
    COMPONENT development)

if(WIN32)
    # The zip's own read-me, for a Windows user, and the licence at its top;
    # the Windows guide and every guide it links beside.
    install(FILES LICENSE DESTINATION . COMPONENT runtime)
    install(FILES docs/README-windows.md DESTINATION . RENAME README.md COMPONENT runtime)
    install(FILES docs/windows-dll.md docs/companion.md docs/framing.md docs/benchmarks.md
        docs/python.md docs/network.md
        DESTINATION doc COMPONENT runtime)
    # The README's host with a CMakeLists of its own, to build against the
    # unpacked zip.
    install(FILES tools/example_host.cpp tools/zip_example/CMakeLists.txt
        DESTINATION example COMPONENT runtime)
else()
    # The pkg-config file names the prefix it is installed under, so that
    # pkg-config can answer --variable=prefix and drop the system folders
    # (-I/usr/include) from what it prints. It is written at install time,
    # when the prefix is known: cmake --install --prefix, and the packages'
    # /usr, each get their own.
    install(CODE "
        set(QEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/cmake/qel_uart.pc.in\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/qel_uart.pc\" @ONLY)
        message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/qel_uart.pc\")
    " COMPONENT development)

    # The licence, and the read-me with the headers, in the project's doc
    # folder; the Debian packages move them where Debian keeps each
    # package's (QelPackage.cmake).
    foreach(component IN ITEMS runtime development tool)
        install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${component})
    endforeach()
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

    include(cmake/QelPython.cmake)

    # Installed straight into /usr or /usr/local, the library is in the dynamic
    # linker's cache at once, so programs linked against it run without
    # LD_LIBRARY_PATH. Staged installs (DESTDIR, packaging) leave the cache alone.
    install(CODE [[
        if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
            execute_process(COMMAND ldconfig OUTPUT_QUIET ERROR_QUIET)
        endif()
    ]] COMPONENT runtime)
endif()

# The packages, when this is the project being built (not a subproject).
if(PROJECT_IS_TOP_LEVEL)
    include(cmake/QelPackage.cmake)
endif()
