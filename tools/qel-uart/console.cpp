#include "console.h"

#include <cstdio>
#include <ctime>

namespace tool {

std::string Timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = LocalTime(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

std::string IsoTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = LocalTime(seconds);
    // The offset from UTC: the UTC fields read as local time come out that
    // much earlier (strftime's %z is no number on every platform).
    std::tm utc = UtcTime(seconds);
    utc.tm_isdst = local.tm_isdst;
    const long offset = static_cast<long>(std::difftime(seconds, std::mktime(&utc)));
    const int minutes = static_cast<int>(((offset < 0 ? -offset : offset) / 60) % (24 * 60));
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(millis), offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

Console::Console() : live_(StderrIsTerminal() && !StdinIsTerminal()) {}

void Console::Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseStatusLocked();
    std::fflush(stdout);
    std::fprintf(stderr, "qel-uart: %s\n", text.c_str());
    std::fflush(stderr);
    DrawStatusLocked();
}

void Console::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseStatusLocked();
    if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 ||
        std::fflush(stdout) != 0) {
        outputFailed_ = true;
    }
    if (log_ != nullptr && (std::fputs(text.c_str(), log_) < 0 || std::fputc('\n', log_) < 0 ||
                            std::fflush(log_) != 0)) {
        outputFailed_ = true;
    }
    DrawStatusLocked();
}

void Console::LogTo(std::FILE* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = file;
}

void Console::Status(const std::string& text) {
    if (!live_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = text;
    if (statusShown_ && drawn_ == status_) return;
    const auto now = std::chrono::steady_clock::now();
    if (statusShown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    EraseStatusLocked();
    DrawStatusLocked();
}

void Console::ClearStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseStatusLocked();
    status_.clear();
}

bool Console::OutputFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputFailed_;
}

void Console::DrawStatusLocked() {
    if (!live_ || status_.empty()) return;
    std::fprintf(stderr, "%s", status_.c_str());
    std::fflush(stderr);
    drawn_ = status_;
    statusShown_ = true;
    lastDraw_ = std::chrono::steady_clock::now();
}

void Console::EraseStatusLocked() {
    if (!statusShown_) return;
    // Carriage return, then erase to the end of the line.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    statusShown_ = false;
}

}  // namespace tool
