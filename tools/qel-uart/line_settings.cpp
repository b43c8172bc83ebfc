/*
 * Connects the line options of a command to a LineSettings and turns its texts into codes and a
 * short description. The validators run while CLI11 parses and let through only values that the
 * conversions know; OneOf also rewrites a short form to the full name. ParityCode, StopCode and
 * Describe therefore compare against full names and do no checking of their own.
 */
#include "line_settings.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <vector>

namespace tool {

namespace {

struct Parity {
    const char* name;
    char letter;
    unsigned char code;
};
// SetState's parity codes, with the letter of the usual short form (8N1).
const Parity kParities[] = {
    {"none", 'N', 0}, {"odd", 'O', 1}, {"even", 'E', 2}, {"mark", 'M', 3}, {"space", 'S', 4},
};

// An unknown name falls back to the first entry, "none", so the order of the table matters. Names
// that came through --parity have already been matched by OneOf.
const Parity& Find(const std::string& name) {
    for (const Parity& parity : kParities) {
        if (name == parity.name) return parity;
    }
    return kParities[0];
}

// One of `names`, or with `letters` its first letter in either case; the
// value becomes the full name.
CLI::Validator OneOf(std::vector<std::string> names, const std::string& what, bool letters) {
    // The lambda holds copies of the names and texts because it runs during the parse, after OneOf
    // has returned. In a CLI11 validator an empty string means accepted, and other text is the
    // error message.
    return CLI::Validator(
        [names, what, letters](std::string& text) -> std::string {
            for (const std::string& name : names) {
                // "E" and "e" both match "even". This needs names in lower case whose first
                // letters differ, as the parity names do; "on" and "off" share theirs, so --dtr
                // passes false.
                const bool letter = letters && text.size() == 1 &&
                                    std::tolower(static_cast<unsigned char>(text[0])) == name[0];
                if (text == name || letter) {
                    // Changing the text by reference changes the value that CLI11 stores, so
                    // settings.parity gets "even" even when the user typed "e".
                    text = name;
                    return "";
                }
            }
            std::string list;
            for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
            return "give " + what + ": " + list;
        },
        "");
}

}  // namespace

unsigned char LineSettings::ParityCode() const { return Find(parity).code; }

unsigned char LineSettings::StopCode() const {
    if (stop == "1") return 0;
    if (stop == "1.5") return 1;
    // Whatever is neither "1" nor "1.5" counts as two stop bits; the check on --stop admits only
    // "2" besides those.
    return 2;
}

std::string LineSettings::Describe() const {
    // 9600 baud, 7 data bits, even parity and stop "1" give "9600 7E1".
    std::string text = std::to_string(baud) + " " + std::to_string(data) + Find(parity).letter +
                       stop;
    if (!DtrOn()) text += " DTR off";
    return text;
}

void AddLineOptions(CLI::App& command, LineSettings& settings) {
    command.add_option("--baud", settings.baud, "Bits per second (default 115200)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // The order matters: std::stoul throws on text without digits, so it runs last.
                // Eight digits reach at most 99999999, which fits a 32-bit unsigned long, and "0"
                // is refused.
                const bool digits = !text.empty() && text.size() <= 8 &&
                                    text.find_first_not_of("0123456789") == std::string::npos &&
                                    std::stoul(text) > 0;
                return digits ? "" : "give bits per second as a whole number, such as 9600";
            },
            "RATE"))
        ->group("Line settings");
    command.add_option("--data", settings.data, "Data bits: 5 to 8 (default 8)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Comparing the single character also refuses forms such as "08" or "+8".
                return text.size() == 1 && text[0] >= '5' && text[0] <= '8'
                           ? ""
                           : "give the data bits: 5, 6, 7 or 8";
            },
            "BITS"))
        ->group("Line settings");
    command.add_option("--parity", settings.parity, "none, odd, even, mark or space (default none)")
        ->check(OneOf({"none", "odd", "even", "mark", "space"}, "the parity", true))
        ->type_name("PARITY")
        ->group("Line settings");
    command.add_option("--stop", settings.stop, "Stop bits: 1, 1.5 or 2 (default 2)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return text == "1" || text == "1.5" || text == "2"
                           ? ""
                           : "give the stop bits: 1, 1.5 or 2";
            },
            "BITS"))
        ->group("Line settings");
    command.add_option("--dtr", settings.dtr, "on, or off to keep DTR low (default on)")
        ->check(OneOf({"on", "off"}, "DTR as", false))
        ->type_name("on|off")
        ->group("Line settings");
}

}  // namespace tool
