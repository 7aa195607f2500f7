/*
 * Turns values into strings that the caller writes out itself, and asks a descriptor what its
 * terminal can do. LineInPlace asks TakesEscapes once, when it is made, and keeps the length of
 * its last draw, so what Draw or Clear returns depends on the call before it. The two escapers
 * work byte by byte on text from the logger, and IsoDateTime checks shape before value.
 */
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>

namespace vkt {
namespace {

// Whether `text` has `count` digits from `from` on.
bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
    // The size is tested before the index, so a range running past the end gives false.
    for (std::size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool TakesEscapes(int fd) {
    const char* term = std::getenv("TERM");
    // An unset TERM passes on to the checks below.
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
#ifdef _WIN32
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // The flag is added to the mode just read, so the console's other settings stay as they are.
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    (void)fd;
    return true;
#endif
}

std::string LineInPlace::Draw(const std::string& text) {
    std::string out = "\r" + text;
    if (escapes_) {
        out += "\x1b[K";
    } else if (shown_ > text.size()) {
        // After a draw of 6 characters, one of 4 gets 2 spaces behind it; the test above also
        // keeps the unsigned subtraction from wrapping.
        out += std::string(shown_ - text.size(), ' ');
    }
    shown_ = text.size();
    return out;
}

std::string LineInPlace::Clear() {
    const std::string out = escapes_ ? "\r\x1b[K" : "\r" + std::string(shown_, ' ') + "\r";
    shown_ = 0;
    return out;
}

int TerminalColumns(int fd) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info) &&
        info.srWindow.Right > info.srWindow.Left) {
        // Both edges are inclusive: columns 0 to 79 make 80.
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // Refuses an empty value and trailing characters ("80x"); the upper bound also keeps the
        // cast to int in range.
        if (end != columns && *end == '\0' && value > 0 && value <= 10000) return static_cast<int>(value);
    }
    return 80;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string TerminalText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Doubling keeps the two cases apart: an escape byte gives \x1b, the same four characters
        // spelled out give \\x1b.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string IsoDateTime(const std::string& date, const std::string& time) {
    // The length comes first, so the indexing is in range; with digits alone left, std::stoi below
    // cannot throw.
    if (date.size() != 10 || date[2] != '.' || date[5] != '.' || !AllDigits(date, 0, 2) ||
        !AllDigits(date, 3, 2) || !AllDigits(date, 6, 4)) {
        return "";
    }
    if (time.size() != 8 || time[2] != ':' || time[5] != ':' || !AllDigits(time, 0, 2) ||
        !AllDigits(time, 3, 2) || !AllDigits(time, 6, 2)) {
        return "";
    }
    const int day = std::stoi(date.substr(0, 2));
    const int month = std::stoi(date.substr(3, 2));
    const int year = std::stoi(date.substr(6, 4));
    const int hour = std::stoi(time.substr(0, 2));
    const int minute = std::stoi(time.substr(3, 2));
    const int second = std::stoi(time.substr(6, 2));
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before kDays is indexed with month - 1.
    if (month < 1 || month > 12 || year < 1) return "";
    // 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return "";
    return date.substr(6, 4) + "-" + date.substr(3, 2) + "-" + date.substr(0, 2) + "T" + time;
}

std::string TimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace vkt
