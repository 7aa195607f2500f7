// A download of a recording joined from pieces beyond 4 GiB: the worker reads
// on past the end of the first piece and the file gets every byte. Slow on
// purpose (4 GiB through the emulator), so it has a binary and a time limit
// of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "VKT_API.h"
#include "volumes/fat32_volume.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "recording_file.h"
#include "sim_logger.h"

namespace {

using vkt::sim::Fat32Volume;
using vkt::sim::RecordingPlan;

class DownloadLargeTest : public vkt::test::LoggerTest {};

// A size run of one full piece of 0xFFFF0000 bytes and 1 MiB more. The target
// is a named pipe that the test reads as the worker writes, so the bytes are
// compared as they come and stored neither on disk nor in memory.
TEST_F(DownloadLargeTest, RecordingJoinedFromPiecesBeyondFourGiB) {
    constexpr std::uint64_t kSize = 0xFFFF0000ull + (1u << 20);
    auto& clock = vkt::test::ManualClock::Install();
    VKT_LogDLL(1);
    struct statvfs info {};
    ASSERT_EQ(statvfs(work().c_str(), &info), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (available < kSize)
        GTEST_SKIP() << "the library asks for " << kSize << " free bytes where the target lies, and " << work()
                     << " has " << available;
    auto volume = std::make_shared<Fat32Volume>(vkt::sim::Fat32Options{}, std::vector<RecordingPlan>{RecordingPlan::Run(kSize)});
    ASSERT_EQ(volume->Recordings().at(0).pieceNames.size(), 2u);
    auto& logger = Plug(0, volume);
    logger.device().SetTraceEnabled(false);
    int count = 0;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    ASSERT_EQ(count, 1);

    const auto target = work() / "large.pipe";
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0) << std::strerror(errno);
    // The reading end is opened first, so that the library's open for writing
    // finds a reader; reads block once the writer is there.
    int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::FILE* in = fdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    EXPECT_TRUE(vkt::test::StreamHoldsRecording(in, 1, kSize));
    std::fclose(in);
    // The worker waits a second before it ends.
    vkt::platform::SleepMilliseconds(2000);
    EXPECT_EQ(clock.RunningThreads(), 0);
    EXPECT_EQ(ReadLog().find("Error"), std::string::npos) << ReadLog();
    // The whole process, emulated logger included, stays far below the size
    // of the recording.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 1L << 20) << "peak resident KiB";
}

}  // namespace
