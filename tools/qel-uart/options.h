// Checks of option values with short messages (CLI11's own range checks
// print their bounds in full, e.g. the largest double).
#ifndef QEL_UART_TOOL_OPTIONS_H
#define QEL_UART_TOOL_OPTIONS_H

#include <CLI/CLI.hpp>

namespace tool {

// A number of seconds: above 0, or 0 as well when `zeroAllowed`.
CLI::Validator Seconds(bool zeroAllowed);
// 0, 1, 2, ... (no sign, no fraction).
CLI::Validator WholeNumber();

}  // namespace tool

#endif  // QEL_UART_TOOL_OPTIONS_H
