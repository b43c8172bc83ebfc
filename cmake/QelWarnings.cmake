# Warnings in every target of the project; errors too when QEL_UART_WERROR is
# on (the default when qel_uart is the top-level project), so that a host
# project's newer compiler never stops its build on a new warning.
function(qel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(QEL_UART_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
