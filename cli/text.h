// Texts for the terminal and for JSON, and what vkt asks of the terminal.
#pragma once
#include <string>

namespace vkt {

bool IsTerminal(int fd);

// Whether the terminal at `fd` takes the escape code that clears the rest of
// a line: not one that $TERM calls "dumb", and on Windows a console whose
// virtual-terminal processing is on (switched on here when it can be; an
// older console, or no console, takes none).
bool TakesEscapes(int fd);

// A line of the terminal redrawn in place, each draw starting with a
// carriage return: where the terminal takes escape codes the rest of the
// line is cleared with one, elsewhere spaces cover what the last draw left.
class LineInPlace {
public:
    explicit LineInPlace(int fd) : escapes_(TakesEscapes(fd)) {}
    // What redraws the line as `text`.
    std::string Draw(const std::string& text);
    // What empties the line, leaving the cursor at its start.
    std::string Clear();
    // The cursor went on to a new line: nothing drawn is left to cover.
    void NewLine() { shown_ = 0; }

private:
    bool escapes_;
    std::size_t shown_ = 0;  // the length of the last draw
};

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
