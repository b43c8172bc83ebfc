/*
 * Each function returns a CLI11 validator, which gets the option's text as typed: an empty string
 * accepts it, and other text is the message for the user.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tool {

CLI::Validator Seconds(bool zeroAllowed) {
    return CLI::Validator(
        [zeroAllowed](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "5s" fails on `*end`; isfinite
            // turns away "inf" and "nan".
            const bool number = !text.empty() && end != nullptr && *end == '\0' &&
                                std::isfinite(value);
            if (!number || value < 0 || (!zeroAllowed && value == 0)) {
                return zeroAllowed ? "give seconds as a number, 0 or more (0: no limit)"
                                   : "give seconds as a number above 0";
            }
            return "";
        },
        "SECONDS");
}

CLI::Validator WholeNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Nine digits at most keep the value, 999999999 at the largest, within a 32-bit int.
            const bool digits = !text.empty() && text.size() <= 9 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? "" : "give a whole number, 0 or more";
        },
        "N");
}

}  // namespace tool
