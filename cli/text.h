// Texts for the terminal and for JSON, and what vkt asks of the terminal.
#pragma once
#include <string>

namespace vkt {

bool IsTerminal(int fd);

// The width of the terminal at `fd`, asked anew at each call so that a
// resized window is followed: the terminal's own size, else $COLUMNS, else 80.
int TerminalColumns(int fd);

// A JSON string; the texts are bytes from the logger, so bytes outside ASCII
// are taken as Latin-1 and written as \u escapes.
std::string JsonString(const std::string& text);

// A text from the logger for the terminal: every byte outside printable
// ASCII as \xHH and the backslash doubled, so that no byte of the logger's
// directory can move the cursor, retitle the window or fake a row.
std::string TerminalText(const std::string& text);

// A row's date "DD.MM.YYYY" and time "hh:mm:ss" as one ISO 8601 text
// "YYYY-MM-DDThh:mm:ss"; "" when they name no real moment. The logger's
// directory entries can hold any bits (day 0, month 15, hour 31), which the
// library prints as they are.
std::string IsoDateTime(const std::string& date, const std::string& time);

// The local time of day, "hh:mm:ss".
std::string TimeOfDay();

}  // namespace vkt
