#include "platform/diagnostic_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace vkt {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatLogTimeStamp(const platform::LocalTime& t) {
    char clockText[32];
    // The double modulo keeps the index inside the table for out-of-range values: month 0 gives
    // -1, then 11, "Dec".
    std::snprintf(clockText, sizeof clockText, "%s %s %02d %02d:%02d:%02d", kWeekdays[(t.weekday % 7 + 7) % 7],
                  kMonths[((t.month - 1) % 12 + 12) % 12], t.day, t.hour, t.minute, t.second);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%.19s,%03hu\t", clockText, t.millisecond);
    return stamp;
}

namespace {

// Lines given up since the last line that reached the file.
constinit std::atomic<unsigned> linesLost{0};

// The turn of the lines of this process: one at a time writes.
struct LineTurn {
    std::mutex guard;
    std::condition_variable free;
    bool busy = false;  // guarded by `guard`
};

// Never destroyed: detached library threads may still log while the
// process ends.
LineTurn& TheLineTurn() {
    static LineTurn* turn = new LineTurn;
    return *turn;
}

// Holds the turn until it goes.
class HeldTurn {
public:
    explicit HeldTurn(LineTurn& turn) : turn_(turn) {}
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    ~HeldTurn() {
        {
            std::lock_guard<std::mutex> guard(turn_.guard);
            turn_.busy = false;
        }
        turn_.free.notify_one();
    }

private:
    LineTurn& turn_;
};

}  // namespace

void WriteLogLine(const std::string& message) {
    using Milliseconds = std::chrono::milliseconds;
    // The lines of this process take turns here, so that its threads queue
    // instead of trying the file's lock against each other; only one of them
    // at a time waits for another program.
    LineTurn& turn = TheLineTurn();
    const auto deadline = std::chrono::steady_clock::now() + Milliseconds(kLogWaitMilliseconds);
    {
        std::unique_lock<std::mutex> guard(turn.guard);
        if (!turn.free.wait_until(guard, deadline, [&turn] { return !turn.busy; })) {
            linesLost.fetch_add(1);
            return;
        }
        turn.busy = true;
    }
    const HeldTurn held(turn);
    // While lines are being lost the file is tried once, without waiting:
    // a program whose log another one holds loses its lines, not its time.
    std::uint32_t wait = 0;
    if (linesLost.load() == 0) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
    }
    // The time is read once the file is held, so lines of waiting writers
    // land in the order of their stamps.
    const platform::AppendResult result = platform::AppendLockedToFile(
        kLogFileName,
        [&message] {
            const std::string stamp = FormatLogTimeStamp(platform::CurrentLocalTime());
            std::string text;
            if (linesLost.exchange(0) != 0) text = stamp + kLinesLostNote;
            return text + stamp + message;
        },
        wait);
    if (result == platform::AppendResult::kBusy) linesLost.fetch_add(1);
}

constinit std::atomic<int> logSwitch{0};

bool LoggingOn() { return logSwitch.load() != 0; }

void LogVPrintf(const char* format, va_list arguments) {
    if (!LoggingOn() || format == nullptr) return;
    va_list measure;
    // Measuring consumes a va_list, so it runs on a copy and `arguments` stays intact for the
    // second pass.
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    // One extra byte holds vsnprintf's terminating null; the resize below drops it again.
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, arguments);
    message.resize(static_cast<std::size_t>(length));
    WriteLogLine(message);
}

void LogPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogVPrintf(format, arguments);
    va_end(arguments);
}

}  // namespace vkt
