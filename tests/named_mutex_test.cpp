// The start watcher's named mutex reaches across processes: while another
// program's start watcher runs, ours ends at once and leaves the model alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "VKT_API.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "logger/record_state_model.h"
#include "sim_logger.h"

extern char** environ;

namespace {

class NamedMutexTest : public vkt::test::LoggerTest {};

TEST_F(NamedMutexTest, AStartWatcherInAnotherProcessKeepsOursFromRunning) {
    auto& logger = Plug();

    // The other program: its stdin and stdout are pipes to this test.
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe2(toHolder, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromHolder, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHolder[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHolder[1], 1);
    char program[] = VKT_HOLDER_PATH;
    char* argv[] = {program, nullptr};
    pid_t holder = 0;
    int spawned = posix_spawn(&holder, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toHolder[0]);
    close(fromHolder[1]);
    ASSERT_EQ(spawned, 0);
    std::string line;
    for (char c; line.find('\n') == std::string::npos && read(fromHolder[0], &c, 1) == 1;) line += c;
    close(fromHolder[0]);
    ASSERT_EQ(line, "holding\n");
    EXPECT_EQ(logger.controller().RecordNumber(), 1);

    auto& clock = vkt::test::ManualClock::Install();
    VKT_LogDLL(1);
    EXPECT_EQ(VKT_RecordStart(), 0);
    vkt::platform::SleepMilliseconds(25'000);
    EXPECT_EQ(clock.RunningThreads(), 0);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    EXPECT_EQ(VKT_RecordStart(), 0);  // still permitted
    vkt::platform::SleepMilliseconds(500);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    std::string log = ReadLog();
    EXPECT_EQ(log.find("denied"), std::string::npos);
    EXPECT_EQ(log.find("VKT_CalculateLagStartThread"), std::string::npos);

    // Once the other program has ended, the mutex is free for our watcher.
    close(toHolder[1]);
    int status = -1;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(VKT_RecordStart(), 0);
    vkt::platform::SleepMilliseconds(500);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateWaitingForRecord);
}

}  // namespace
