# Installs the headers, the library, a CMake package (find_package(qel_uart))
# and a pkg-config file (qel_uart.pc).
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_uart)

install(FILES ${QEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_uart)

install(TARGETS qel_uart EXPORT qel_uartTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT qel_uartTargets
    NAMESPACE qel_uart::
    DESTINATION ${QEL_CMAKE_DIR})

configure_package_config_file(cmake/qel_uartConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/qel_uartConfig.cmake
    INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qel_uartConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/qel_uartConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/qel_uartConfigVersion.cmake
    DESTINATION ${QEL_CMAKE_DIR})

# Paths relative to the .pc file, so the package works from any prefix.
file(RELATIVE_PATH QEL_PC_INCLUDE_FROM_PC
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(cmake/qel_uart.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qel_uart.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qel_uart.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
