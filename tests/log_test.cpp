// Diagnostic log, log switch and version report.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "VKT_API.h"
#include "platform/diagnostic_log.h"
#include "sim_logger.h"

namespace {

using vkt::test::LoggerTest;

// Splits the log into its lines (the stamp and message of each).
std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Anchored at the start, with the tab that closes the stamp, so what follows the match is the
// message alone.
const std::regex kStamp(R"(^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                        R"(\d\d \d\d:\d\d:\d\d,\d\d\d\t)");

// Cuts the stamp off and, as a side effect, fails the running test when there is none; callers
// rely on this to check each line's layout.
std::string Message(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kStamp)) << "line without time stamp: " << line;
    return m.suffix();
}

class LogTest : public LoggerTest {};

// No call here sets the switch, so the test depends on starting with it off. The file must not
// even be created.
TEST_F(LogTest, NothingIsWrittenWhileTheSwitchIsOff) {
    char version[8], date[16];
    EXPECT_EQ(VKT_GetDLLInfo(version, date), 0);
    TTT_LogPrintf("Status x: %d\n", 1);
    TTT_LogPuts("Status y\n");
    char plugged = 7;
    VKT_IsDatenloggerPluged(&plugged);
    EXPECT_FALSE(std::filesystem::exists(work() / "VKT_API.log"));
}

TEST_F(LogTest, SwitchReturnsItsArgumentAndAnyNonZeroValueSwitchesOn) {
    EXPECT_EQ(VKT_LogDLL(2), 2);
    TTT_LogPuts("Status one\n");
    EXPECT_EQ(VKT_LogDLL(0), 0);
    TTT_LogPuts("Status two\n");
    EXPECT_EQ(VKT_LogDLL(1), 1);
    TTT_LogPuts("Status three\n");
    auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "Status one");
    EXPECT_EQ(Message(lines[1]), "Status three");
}

TEST_F(LogTest, VersionReportTextsAndLogLines) {
    VKT_LogDLL(1);
    char version[5] = {};
    // Exactly ten characters and the terminator, as version has room for four and one; a longer
    // text would not fit these buffers.
    char date[11] = {};
    EXPECT_EQ(VKT_GetDLLInfo(version, date), 0);
    EXPECT_STREQ(version, "1.15");
    EXPECT_STREQ(date, "11.09.2009");
    auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "Status GetDLLInfo: Date\t  =\t11.09.2009");
    EXPECT_EQ(Message(lines[1]), "Status GetDLLInfo: Version =\t1.15");
}

TEST_F(LogTest, VersionReportWithANullBufferWritesNothing) {
    VKT_LogDLL(1);
    char version[8] = "keep";
    char date[16] = "keep";
    // One null pointer must keep the other buffer untouched as well, so both have to be checked
    // before either is written; the failed call must also log nothing.
    EXPECT_EQ(VKT_GetDLLInfo(version, nullptr), 1);
    EXPECT_EQ(VKT_GetDLLInfo(nullptr, date), 1);
    EXPECT_STREQ(version, "keep");
    EXPECT_STREQ(date, "keep");
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(LogTest, PutsWritesPercentSignsVerbatimPrintfExpandsThem) {
    VKT_LogDLL(1);
    TTT_LogPuts("Info   value %d\n");
    TTT_LogPrintf("Info   value %d\n", 42);
    TTT_LogPrintf(nullptr);
    TTT_LogPuts(nullptr);
    auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "Info   value %d");
    EXPECT_EQ(Message(lines[1]), "Info   value 42");
}

TEST_F(LogTest, AMessageWithoutLineEndLeavesTheNextStampOnItsLine) {
    VKT_LogDLL(1);
    TTT_LogPuts("Status a");
    TTT_LogPuts("Status b\n");
    auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 1u);
    // The line reads stamp, "Status a", stamp, "Status b". Message removes the first stamp, and
    // the text from index 8 on starts with the second, which the anchored pattern needs.
    std::string rest = Message(lines[0]);
    ASSERT_EQ(rest.substr(0, 8), "Status a");
    EXPECT_EQ(Message(rest.substr(8)), "Status b");
}

// The initialisers run year, month, day, weekday counted from Sunday as 0, hour, minute, second
// and milliseconds. The year does not appear in the stamp, and 42 milliseconds are padded to 042.
TEST(LogTimeStamp, LayoutOfTheStamp) {
    struct Case {
        vkt::platform::LocalTime time;
        const char* expected;
    } cases[] = {
        {{2009, 9, 11, 5, 8, 16, 49, 42}, "Fri Sep 11 08:16:49,042\t"},
        {{2009, 9, 1, 2, 23, 59, 0, 0}, "Tue Sep 01 23:59:00,000\t"},
        {{2026, 12, 27, 0, 0, 0, 5, 999}, "Sun Dec 27 00:00:05,999\t"},
        {{2010, 1, 4, 1, 9, 7, 3, 7}, "Mon Jan 04 09:07:03,007\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(vkt::FormatLogTimeStamp(c.time), c.expected);
}

TEST_F(LogTest, LinesOfConcurrentThreadsAreNeitherLostNorMixed) {
    VKT_LogDLL(1);
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) TTT_LogPrintf("Info   thread %d line %d of a longer message\n", t, i);
        });
    for (auto& thread : threads) thread.join();
    auto lines = Lines(ReadLog());
    // 1600 lines in all: the count finds lost or broken lines, the search for each expected text
    // finds mixed ones.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& line : lines) seen.insert(Message(line));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            EXPECT_TRUE(seen.count("Info   thread " + std::to_string(t) + " line " + std::to_string(i) +
                                   " of a longer message"));
}

// A writer that waits for the log file reads the time once it holds the
// file, so that a line never carries a stamp older than the lines that went
// before it. Another open of the file holds it here for a quarter of the
// longest wait of a line.
TEST_F(LogTest, TheStampIsReadOnceTheFileIsHeld) {
    VKT_LogDLL(1);
    int holder = open(vkt::kLogFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::thread writer([] { TTT_LogPuts("Info   waited for the file\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(vkt::kLogWaitMilliseconds / 4));
    const vkt::platform::LocalTime released = vkt::platform::CurrentLocalTime();
    flock(holder, LOCK_UN);
    close(holder);
    writer.join();

    const auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 1u);
    const std::string stamp = vkt::FormatLogTimeStamp(released);
    if (released.hour == 23 && released.minute == 59) GTEST_SKIP() << "too close to midnight to compare stamps";
    // Same day: "Www Mmm DD hh:mm:ss,mmm" compares as text from the clock on.
    EXPECT_GE(lines[0].substr(11, 12), stamp.substr(11, 12)) << lines[0];
}

// Whoever may read the log may lock it, as `flock -s VKT_API.log sleep 600`
// does. A line then waits a short while at most and is given up; the first
// line that gets the file again says, once, that lines were lost.
TEST_F(LogTest, AnotherProgramHoldingTheLogHoldsNoLineForLong) {
    VKT_LogDLL(1);
    for (int kind : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(kind == LOCK_SH ? "shared lock" : "exclusive lock");
        std::filesystem::remove(vkt::kLogFileName);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = open(vkt::kLogFileName, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || flock(fd, kind) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            sleep(600);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not lock the log";
        close(ready[0]);

        std::atomic<bool> returned{false};
        std::thread caller([&] {
            TTT_LogPuts("Status while held 1\n");
            TTT_LogPrintf("Status while held %d\n", 2);
            char plugged = 7;
            VKT_IsDatenloggerPluged(&plugged);  // logs "unplugged"
            returned.store(true);
        });
        // Generous for a loaded machine: the lines wait a tenth of a second.
        for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool done = returned.load();
        kill(holder, SIGKILL);  // also lets a line go that still waits
        caller.join();
        int status = 0;
        waitpid(holder, &status, 0);
        EXPECT_TRUE(done) << "a logging call waited for the holder of the log";

        TTT_LogPuts("Status free again\n");
        TTT_LogPuts("Status and once more\n");
        std::vector<std::string> messages;
        for (const auto& line : Lines(ReadLog())) messages.push_back(Message(line));
        const std::vector<std::string> expected = {
            "Error  TTT_LogPrintf: lines were lost while another program held the log.", "Status free again",
            "Status and once more"};
        EXPECT_EQ(messages, expected);
    }
}

TEST_F(LogTest, LinesOfConcurrentProcessesAreNeitherLostNorMixed) {
    VKT_LogDLL(1);
    constexpr int kProcesses = 4, kLines = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) TTT_LogPrintf("Info   process %d line %d\n", p, i);
            // Leaves at once, without the test framework's remaining work or the exit handlers
            // copied from the parent.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    std::set<std::string> seen;
    for (const auto& line : lines) seen.insert(Message(line));
    // Together with the line count, 600 different messages mean that no line is missing or
    // doubled.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

TEST_F(LogTest, TheLogFollowsTheCurrentDirectory) {
    VKT_LogDLL(1);
    TTT_LogPuts("Status first\n");
    std::filesystem::create_directory(work() / "other");
    // The log's name is relative, so the file must be looked up at each call; a file kept open
    // from the first call would take the second line too.
    std::filesystem::current_path(work() / "other");
    TTT_LogPuts("Status second\n");
    std::filesystem::current_path(work());
    EXPECT_EQ(Lines(ReadLog()).size(), 1u);
    std::ifstream other(work() / "other" / "VKT_API.log");
    std::string line;
    ASSERT_TRUE(std::getline(other, line));
    EXPECT_EQ(Message(line), "Status second");
}

// A symbolic link planted as VKT_API.log is not followed, whether it points
// at an existing file or at a name still free; the line is dropped, as for
// any log that cannot be opened, and the next call logs normally once the
// link is gone.
TEST_F(LogTest, ALinkAtTheLogsNameIsNotFollowed) {
    VKT_LogDLL(1);
    const std::filesystem::path victim = work() / "victim.txt";
    const std::filesystem::path missing = work() / "missing.txt";
    {
        std::ofstream(victim) << "keep\n";
    }
    for (const auto& target : {victim, missing}) {
        SCOPED_TRACE(target.string());
        std::filesystem::create_symlink(target, work() / "VKT_API.log");
        TTT_LogPuts("Status through the link\n");
        char plugged = 7;
        VKT_IsDatenloggerPluged(&plugged);  // logs "unplugged"
        std::ifstream in(victim);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(missing));
        // Removes the link and not its target, which frees the name for the next round and for the
        // plain line at the end.
        std::filesystem::remove(work() / "VKT_API.log");
    }
    TTT_LogPuts("Status plain\n");
    const auto lines = Lines(ReadLog());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "Status plain");
}

// A FIFO at the log's name (with or without a reader) is no log file: the
// call that logs returns at once and writes nothing there.
TEST_F(LogTest, AFifoAtTheLogsNameHoldsNoCaller) {
    VKT_LogDLL(1);
    const std::filesystem::path fifo = work() / "VKT_API.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
        int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            char plugged = 7;
            VKT_IsDatenloggerPluged(&plugged);  // logs "unplugged"
            returned.store(true);
        });
        for (int i = 0; i < 3000 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool done = returned.load();
        if (!done) {
            // Let the stuck open go, so the test can end.
            int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            caller.join();
            close(unblock);
        } else {
            caller.join();
        }
        EXPECT_TRUE(done) << "the logging call waited on the FIFO";
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
            close(reader);
        }
    }
}

}  // namespace
