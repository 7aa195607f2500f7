/*
 * Shows on stderr how far downloads have come: a bar redrawn in place on a terminal, elsewhere a
 * plain line whenever the percentage changes. ProgressView follows one download and takes no lock.
 * SummaryView adds up several loggers and shares consoleLock and summaryShown with WriteLine, so
 * that a message first clears the summary, which the next Update draws again. Both views lay out
 * their bar with ProgressLine and end it in Finish.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "text.h"

namespace vkt {
namespace {

// "12.3 MB" (powers of 1000, as the rate).
std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The time the rest of `total` bytes takes at `rate` bytes per second,
// "m:ss"; "--:--" while no rate is known.
std::string TimeLeft(std::uint64_t copied, std::uint64_t total, double rate) {
    char left[32] = "--:--";
    // The comparison also keeps the unsigned subtraction from wrapping. 90 MB left at 1 MB/s is 90
    // s, "1:30"; minutes run on past 59, so 3700 s is "61:40".
    if (rate > 0 && copied < total) {
        const long long s = static_cast<long long>(static_cast<double>(total - copied) / rate);
        std::snprintf(left, sizeof left, "%lld:%02lld", s / 60, s % 60);
    } else if (copied >= total) {
        std::snprintf(left, sizeof left, "0:00");
    }
    return left;
}

}  // namespace

std::string ProgressLine(int width, int percent, std::uint64_t copied, std::uint64_t total, double rate,
                         const std::string& left) {
    char head[16];
    std::snprintf(head, sizeof head, "%3d%% ", percent);
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "  %.1f MB/s", rate / 1e6);
    char shortBytes[64];
    std::snprintf(shortBytes, sizeof shortBytes, " %.1f/%.1f MB", static_cast<double>(copied) / 1e6,
                  static_cast<double>(total) / 1e6);
    const std::string bytes = " " + Megabytes(copied) + " of " + Megabytes(total);
    const std::string leftText = "  " + left + " left";
    // From the longest to the shortest: the first one that leaves room for a bar of kMinBar places
    // is taken.
    const std::string tails[] = {bytes + rateText + leftText, shortBytes + std::string(rateText) + leftText,
                                 shortBytes + leftText, " " + left + " left", ""};
    constexpr int kMinBar = 10;
    for (const std::string& tail : tails) {
        // The 2 stands for the brackets. At width 79 and 50 %, a head of 5 and a tail of 39
        // characters leave 33 places, 16 of them filled.
        const int places = width - static_cast<int>(std::strlen(head) + 2 + tail.size());
        if (places < kMinBar) continue;
        // Clamped so that neither length below can be negative, which as a size_t would be huge.
        const int filled = std::clamp(percent, 0, 100) * places / 100;
        return head + ("[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(places - filled), '-') + "]") + tail;
    }
    std::string line = head;  // narrower than any bar: the percentage alone
    line.pop_back();
    // A width below zero, from a very narrow terminal, counts as 0 and gives an empty line.
    return line.substr(0, static_cast<std::size_t>(std::max(width, 0)));
}

ProgressView::ProgressView(std::uint64_t total, bool quiet, std::uint64_t base)
    : total_(total), base_(base), quiet_(quiet), terminal_(IsTerminal(STDERR_FILENO)), started_(Clock::now()) {
    // Update uses line_ unchecked after its tests of quiet_ and terminal_, so this condition must
    // match them.
    if (terminal_ && !quiet_) line_.emplace(STDERR_FILENO);
}

void ProgressView::Update(int percent, std::uint64_t copied) {
    if (quiet_) return;
    if (!terminal_) {
        // A negative percentage prints nothing here, while on a terminal it is drawn as 0.
        if (percent < 0 || percent == shown_) return;
        shown_ = percent;
        std::fprintf(stderr, "%3d %%  %llu of %llu bytes\n", percent, static_cast<unsigned long long>(copied),
                     static_cast<unsigned long long>(total_));
        return;
    }
    if (percent < 0) percent = 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    // Only bytes beyond base_ count towards the rate: 30 MB with a base of 20 MB after 5 s is 2
    // MB/s, not 6. The comparison also prevents an unsigned wrap.
    const double rate = seconds > 0 && copied > base_ ? static_cast<double>(copied - base_) / seconds : 0;
    const std::string left = TimeLeft(copied, total_, rate);
    // One column stays free: a line that fills the last one makes some
    // terminals wrap at once, and the next redraw would start a line lower.
    const std::string line =
        line_->Draw(ProgressLine(TerminalColumns(STDERR_FILENO) - 1, percent, copied, total_, rate, left));
    std::fputs(line.c_str(), stderr);  // one write: stderr is unbuffered
    drawn_ = true;
}

void ProgressView::Finish() {
    if (terminal_ && drawn_) std::fputs("\n", stderr);
    // A second Finish then adds no empty line.
    drawn_ = false;
    if (line_) line_->NewLine();
}

namespace {

std::mutex consoleLock;
bool summaryShown = false;  // a summary line is on the terminal; guarded by consoleLock

// The summary's line on stderr; guarded by consoleLock.
LineInPlace& SummaryLine() {
    static LineInPlace line(STDERR_FILENO);
    return line;
}

}  // namespace

void WriteLine(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> guard(consoleLock);
    // The summary is cleared from stderr even when `stream` is another one, as both may show on
    // the same terminal.
    if (summaryShown) {
        std::fputs(SummaryLine().Clear().c_str(), stderr);
        summaryShown = false;
    }
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

SummaryView::SummaryView(bool quiet, int loggers)
    : quiet_(quiet),
      terminal_(IsTerminal(STDERR_FILENO)),
      label_(", " + std::to_string(loggers) + (loggers == 1 ? " logger" : " loggers")),
      started_(Clock::now()) {}

void SummaryView::Update(std::uint64_t copied, std::uint64_t total) {
    // A total of 0 would divide by zero below.
    if (quiet_ || total == 0) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(copied, total) * 100 / total);
    std::lock_guard<std::mutex> guard(consoleLock);
    if (!terminal_) {
        // Compared under the lock, so that threads reaching the same percentage together print it
        // once.
        if (percent == shown_) return;
        shown_ = percent;
        std::fprintf(stderr, "%3d %%  %llu of %llu bytes%s\n", percent, static_cast<unsigned long long>(copied),
                     static_cast<unsigned long long>(total), label_.c_str());
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(copied) / seconds : 0;
    // Room for the label is set aside before the bar is laid out: 80 columns less the free one and
    // the 11 of ", 3 loggers" leave 68.
    const int width = TerminalColumns(STDERR_FILENO) - 1 - static_cast<int>(label_.size());
    std::string line = ProgressLine(width, percent, copied, total, rate, TimeLeft(copied, total, rate));
    std::fputs(SummaryLine().Draw(line + label_).c_str(), stderr);
    summaryShown = true;
}

void SummaryView::Finish() {
    std::lock_guard<std::mutex> guard(consoleLock);
    // Not set when WriteLine wrote last: its message has already ended the line.
    if (summaryShown) {
        std::fputs("\n", stderr);
        SummaryLine().NewLine();
    }
    summaryShown = false;
}

}  // namespace vkt
