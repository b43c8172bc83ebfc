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
    install(FILES LICENSE DESTINATION . COMPONENT runtime)
else()
    # Paths relative to the .pc file, so the package works from any prefix.
    file(RELATIVE_PATH QEL_PC_INCLUDE_FROM_PC
        ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
    configure_file(cmake/qel_uart.pc.in ${PROJECT_BINARY_DIR}/qel_uart.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/qel_uart.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

    # The licence, where Debian keeps it for each package.
    foreach(component_package IN ITEMS runtime:libqel-uart0 development:libqel-uart-dev tool:qel-uart)
        string(REPLACE ":" ";" component_package ${component_package})
        list(GET component_package 0 component)
        list(GET component_package 1 package)
        install(FILES LICENSE
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            RENAME copyright
            COMPONENT ${component})
    endforeach()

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
