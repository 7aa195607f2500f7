// How far a download is, shown on stderr.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "text.h"

namespace vkt {

// One line of the progress bar, at most `width` characters: the percentage,
// a bar of at least 10 places filling what the texts leave, and as many of
// the texts as fit (bytes copied and total, rate in bytes per second, time
// left; narrower forms first drop the rate, then the bytes).
std::string ProgressLine(int width, int percent, std::uint64_t copied, std::uint64_t total, double rate,
                         const std::string& left);

// A bar redrawn in place on a terminal, fitted to its width at every redraw;
// a line per new percentage elsewhere; nothing when quiet. The rate counts
// the bytes past `base` (those of a resumed run) from the view's making.
class ProgressView {
public:
    ProgressView(std::uint64_t total, bool quiet, std::uint64_t base = 0);

    // `percent` below 0: none known yet; `copied` bytes of the total.
    void Update(int percent, std::uint64_t copied);

    // Ends the bar's line, so that what follows starts on a line of its own.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;
    std::uint64_t total_;
    std::uint64_t base_;
    bool quiet_;
    bool terminal_;
    Clock::time_point started_;
    int shown_ = -1;
    bool drawn_ = false;
    std::optional<LineInPlace> line_;  // on a terminal, when not quiet
};

// Lines written from several threads beside one summary line of the
// progress on stderr: a line is written whole, the summary taken off the
// terminal first and drawn again at its next update.
void WriteLine(std::FILE* stream, const std::string& text);

// The summary of several downloads at once: on a terminal one line redrawn
// in place ("42% [####----] 12.3 MB of 29.1 MB, 2 loggers  0:12 left"),
// elsewhere a line per new percentage; nothing when quiet.
class SummaryView {
public:
    SummaryView(bool quiet, int loggers);
    void Update(std::uint64_t copied, std::uint64_t total);
    // Ends the summary's line.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;
    bool quiet_;
    bool terminal_;
    std::string label_;
    Clock::time_point started_;
    int shown_ = -1;
};

}  // namespace vkt
