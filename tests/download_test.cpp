// The download engine against emulated loggers: chunks and the progress after
// each, the downloaded bytes, the outcomes of a start, free space, cancel,
// running out of space, failed reads and unplugging, listing while a download
// runs, and the fixed target of VKT_DownloadStart2.
//
// The worker blocks on its socket while it reads, never on the clock, so on
// the manual clock virtual time stands still until it ends: a test waits for
// its end with one Sleep. What the worker has done at a given chunk is seen
// from the emulated logger, which is told of each chunk's READ(10) before it
// answers and can hold the worker there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VKT_API.h"
#include "chunk_watch.h"
#include "logger/download_engine.h"
#include "volumes/fat32_volume.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "recording_file.h"
#include "sim_logger.h"

namespace {

using vkt::test::ChunkWatch;

namespace fs = std::filesystem;
using vkt::sim::Fat32Volume;
using vkt::sim::RecordingPlan;
using vkt::test::HoldsRecording;
using vkt::test::ManualClock;

constexpr std::uint64_t kChunk = 56320;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpCheckLuns = 0xD1;

using vkt::test::VolumeOf;

std::uint64_t FirstSector(const Fat32Volume& volume, std::uint32_t number) {
    return volume.Recordings().at(number - 1).firstSector;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A tmpfs of `bytes` mounted at `dir` for the life of the object (needs root).
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::uint64_t FreeBytes() const {
        struct statvfs info {};
        if (statvfs(dir_.c_str(), &info) != 0) return 0;
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
    // Takes every free byte with a file of its own.
    void Fill() const {
        std::FILE* filler = std::fopen((dir_ / "filler").c_str(), "wb");
        if (filler == nullptr) return;
        std::setvbuf(filler, nullptr, _IONBF, 0);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

constexpr const char* kNeedsTmpfs =
    "needs a small tmpfs of its own to fill up, and mounting one failed; run the tests as root: ";

class DownloadTest : public vkt::test::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        clock_ = &ManualClock::Install();
        VKT_LogDLL(1);
    }
    // The worker copies on without touching the clock and then waits one
    // second before it ends, so this returns once it has ended.
    void WaitForWorker() {
        vkt::platform::SleepMilliseconds(2000);
        EXPECT_EQ(clock_->RunningThreads(), 0);
    }
    // The log's messages without their time stamps.
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        std::istringstream in(ReadLog());
        for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find('\t') + 1));
        return messages;
    }
    int Logged(const std::string& message) const {
        auto messages = Messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }
    int ErrorLines() const {
        auto messages = Messages();
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [](const std::string& m) { return m.rfind("Error", 0) == 0; }));
    }
    // After a download has ended, nothing runs any more.
    void ExpectIdle() {
        EXPECT_EQ(VKT_DownloadGetProgress(), -1);
        int before = Logged("Status VKT_DownloadCancel:\tno download\tpending.");
        EXPECT_EQ(VKT_DownloadCancel(), 0);
        EXPECT_EQ(Logged("Status VKT_DownloadCancel:\tno download\tpending."), before + 1);
    }

    ManualClock* clock_ = nullptr;
};

// Chunks of 110 sectors, a last chunk of just the sectors it needs, the
// progress after each chunk and the bytes in the file.
TEST_F(DownloadTest, ChunksProgressAndBytes) {
    struct Case {
        std::uint64_t size;
        std::vector<unsigned> sectors;  // per chunk read
        std::vector<int> progress;      // seen as each chunk read arrives
    };
    const std::vector<Case> cases = {
        {56320, {110}, {-1}},
        {56321, {110, 1}, {-1, 100}},
        {112640, {110, 110}, {-1, 50}},
        {1000000,
         {110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110, 84},
         {-1, 6, 12, 17, 23, 29, 34, 40, 46, 51, 57, 62, 68, 74, 79, 85, 91, 96}},
    };
    std::vector<RecordingPlan> plans;
    for (const Case& c : cases) plans.push_back(RecordingPlan::Single(c.size));
    auto volume = VolumeOf(plans);
    auto& logger = Plug(0, volume);
    for (std::uint32_t number = 1; number <= cases.size(); ++number) {
        const Case& c = cases[number - 1];
        SCOPED_TRACE(c.size);
        ChunkWatch watch(logger.device(), FirstSector(*volume, number));
        const fs::path target = work() / ("recording" + std::to_string(number) + ".bin");
        EXPECT_EQ(VKT_DownloadStart(static_cast<int>(number), target.c_str()), 0);
        WaitForWorker();
        EXPECT_EQ(watch.SectorsAsked(), c.sectors);
        EXPECT_EQ(watch.ProgressSeen(), c.progress);
        EXPECT_TRUE(HoldsRecording(target, number, c.size));
        ExpectIdle();
    }
    EXPECT_EQ(Logged("Status DownloadThreadStart: thread created."), static_cast<int>(cases.size()));
    EXPECT_EQ(ErrorLines(), 0);
}

// What VKT_DownloadStart returns and logs before a worker runs, and what it
// leaves at the target path.
TEST_F(DownloadTest, StartOutcomes) {
    enum class Target { Absent, Empty };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        int index;  // INT_MIN and INT_MAX as they stand
        int result;
        std::string message;  // "" when VKT_DownloadStart logs nothing
        Target target;
    };
    auto plugTwo = [this] { Plug(0, VolumeOf({RecordingPlan::Single(1000), RecordingPlan::Single(2000)})); };
    const std::vector<Case> cases = {
        {"no logger", [] {}, 1, 0, "Status VKT_DownloadStart: not connected\tto USB.", Target::Absent},
        {"no logical units",
         [&] {
             plugTwo();
             loggers_.back()->device().Faults().FailCommand(kOpCheckLuns, -1);
         },
         1, 1, "Error  VKT_DownloadStart: got no\tLUNs.", Target::Absent},
        {"no directory",
         [&] {
             plugTwo();
             loggers_.back()->device().Faults().FailCommand(kOpRead10, -1);
         },
         1, 1, "Error  VKT_DownloadStart: got no\tdirectory", Target::Absent},
        {"all-zero volume", [this] { Plug(); }, 1, 0, "", Target::Absent},
        {"index past the final record", plugTwo, 4, 1, "Error  VKT_DownloadStart: no recording\t4 (6 records listed).",
         Target::Absent},
        {"index before the leading records", plugTwo, -3, 1,
         "Error  VKT_DownloadStart: no recording\t-3 (6 records listed).", Target::Absent},
        {"smallest index", plugTwo, INT_MIN, 1,
         "Error  VKT_DownloadStart: no recording\t" + std::to_string(INT_MIN) + " (6 records listed).", Target::Absent},
        {"largest index", plugTwo, INT_MAX, 1,
         "Error  VKT_DownloadStart: no recording\t" + std::to_string(INT_MAX) + " (6 records listed).", Target::Absent},
        {"directory read failed",
         [&] {
             plugTwo();
             // Every attempt at the 100 directory sectors stalls; sector 0 and
             // the boot sector still read.
             auto& device = loggers_.back()->device();
             device.SetCommandHook([&device](const std::uint8_t* cbw) {
                 if (cbw[15] == kOpRead10 && cbw[23] == 100) device.Faults().StallReadData(1);
             });
         },
         1, 1, "Error  VKT_DownloadStart: no recording\t1 (0 records listed).", Target::Absent},
        {"final record", plugTwo, 3, 0, "Status DownloadThreadStart: thread created.", Target::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loggers_.clear();
        fs::remove(work() / "VKT_API.log");
        c.setUp();
        const fs::path target = work() / "target.bin";
        fs::remove(target);
        EXPECT_EQ(VKT_DownloadStart(c.index, target.c_str()), c.result);
        WaitForWorker();
        auto messages = Messages();
        if (c.message.empty()) {
            EXPECT_EQ(messages.size(), 0u) << ReadLog();
        } else {
            EXPECT_EQ(Logged(c.message), 1) << ReadLog();
        }
        EXPECT_EQ(fs::exists(target), c.target == Target::Empty);
        if (c.target == Target::Empty && fs::exists(target)) {
            EXPECT_EQ(fs::file_size(target), 0u);
        }
        ExpectIdle();
    }

    // A target that cannot be opened.
    loggers_.clear();
    plugTwo();
    const fs::path nowhere = work() / "missing" / "target.bin";
    EXPECT_EQ(VKT_DownloadStart(1, nowhere.c_str()), 1);
    EXPECT_EQ(Logged("Error  VKT_DownloadStart: could not open\t" + nowhere.string() + "."), 1);
}

// The free space is asked of the file system that will hold the target: a
// recording as large as its free space is downloaded, one byte more is refused
// with 3 and the file created for it is removed.
TEST_F(DownloadTest, FreeSpaceOfTheTargetFileSystem) {
    SmallFileSystem small(root() / "small", 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << kNeedsTmpfs << small.error();
    const std::uint64_t free = small.FreeBytes();
    ASSERT_GT(free, 0u);
    Plug(0, VolumeOf({RecordingPlan::Single(free + 1), RecordingPlan::Single(free)}));
    const fs::path target = root() / "small" / "download.bin";

    EXPECT_EQ(VKT_DownloadStart(1, target.c_str()), 3);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Logged("Error  DownloadThreadStart: Not enough harddisk-memory left on device."), 1);
    EXPECT_EQ(Logged("Status DownloadThreadStart: thread created."), 0);

    EXPECT_EQ(VKT_DownloadStart(2, target.c_str()), 0);
    WaitForWorker();
    EXPECT_TRUE(HoldsRecording(target, 2, free));
    EXPECT_EQ(small.FreeBytes(), 0u);
    ExpectIdle();
    EXPECT_EQ(ErrorLines(), 1);
}

// A start that is refused leaves a file that was there before as it was (a
// wrong index must not cost the caller the file it named); only a file that
// the start itself created is removed again. An accepted start empties it.
TEST_F(DownloadTest, ARefusedStartKeepsAnExistingTarget) {
    Plug(0, VolumeOf({RecordingPlan::Single(1000), RecordingPlan::Single(2000)}));
    const fs::path target = work() / "precious.txt";
    std::ofstream(target) << "the caller's own data";
    const fs::path link = work() / "link-to-precious";
    fs::create_symlink(target, link);

    for (int index : {4, -3, INT_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(VKT_DownloadStart(index, target.c_str()), 1);
        EXPECT_EQ(VKT_DownloadStart(index, link.c_str()), 1);
        EXPECT_EQ(ReadText(target), "the caller's own data");
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(VKT_DownloadStart(2, target.c_str()), 0);
    WaitForWorker();
    EXPECT_TRUE(HoldsRecording(target, 2, 2000));
    ExpectIdle();
}

// Too little space: an existing target is kept as it was, and the space that
// emptying it would give back counts as free.
TEST_F(DownloadTest, TooLittleSpaceKeepsAnExistingTargetAndCountsItsBytes) {
    SmallFileSystem small(root() / "small", 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << kNeedsTmpfs << small.error();
    const fs::path target = root() / "small" / "old.bin";
    std::ofstream(target) << std::string(100000, 'o');
    const std::uint64_t free = small.FreeBytes();
    Plug(0, VolumeOf({RecordingPlan::Single(free + 300000), RecordingPlan::Single(free + 90000)}));

    EXPECT_EQ(VKT_DownloadStart(1, target.c_str()), 3);
    EXPECT_EQ(fs::file_size(target), 100000u);
    EXPECT_EQ(ReadText(target), std::string(100000, 'o'));

    EXPECT_EQ(VKT_DownloadStart(2, target.c_str()), 0);
    WaitForWorker();
    EXPECT_TRUE(HoldsRecording(target, 2, free + 90000));
    ExpectIdle();
}

// What emptying an existing target really gives back counts as free, on the
// file system that really holds it: a sparse file's allocated blocks (not
// its size), and for a symbolic link the file system of the file it names
// (not the link's folder). Refused with 3, the file kept as it was.
TEST_F(DownloadTest, SparseOrLinkedTargetIsCreditedOnlyWhatEmptyingGivesBack) {
    SmallFileSystem small(root() / "small", 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << kNeedsTmpfs << small.error();
    const fs::path sparse = root() / "small" / "sparse.bin";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, std::uint64_t{1} << 30);  // a GiB of nothing allocated
    const fs::path real = root() / "small" / "real.bin";
    std::ofstream(real) << std::string(100000, 'o');
    const fs::path link = work() / "link.bin";  // beside the small file system
    fs::create_symlink(real, link);
    const std::uint64_t free = small.FreeBytes();
    struct statvfs outside {};
    ASSERT_EQ(statvfs(work().c_str(), &outside), 0);
    ASSERT_GT(static_cast<std::uint64_t>(outside.f_bavail) * outside.f_frsize, free + 1000000);
    // One more byte than the free space and real.bin's blocks together.
    Plug(0, VolumeOf({RecordingPlan::Single(free + 1), RecordingPlan::Single(free + 200000)}));

    EXPECT_EQ(VKT_DownloadStart(1, sparse.c_str()), 3);
    EXPECT_EQ(fs::file_size(sparse), std::uint64_t{1} << 30);
    EXPECT_EQ(VKT_DownloadStart(2, link.c_str()), 3);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadText(real), std::string(100000, 'o'));
    EXPECT_EQ(Logged("Error  DownloadThreadStart: Not enough harddisk-memory left on device."), 2);
    EXPECT_EQ(Logged("Status DownloadThreadStart: thread created."), 0);
    ExpectIdle();
}

// A FIFO without a reader cannot be opened at once, so it is a target that
// cannot be opened: the start returns 1 instead of waiting in the open, and a
// cancel is not held up behind it.
TEST_F(DownloadTest, AFifoWithoutReaderIsNoTarget) {
    Plug(0, VolumeOf({RecordingPlan::Single(1000)}));
    const fs::path fifo = work() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::async(std::launch::async, [&] { return VKT_DownloadStart(1, fifo.c_str()); });
    auto cancel = std::async(std::launch::async, [] { return VKT_DownloadCancel(); });
    const bool returned = start.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
        // Lets the hanging open go on, so that the test can end.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        start.wait();
        if (reader >= 0) close(reader);
    }
    ASSERT_TRUE(returned) << "the start waits in the open of the FIFO";
    EXPECT_EQ(start.get(), 1);
    EXPECT_EQ(cancel.get(), 0);
    EXPECT_EQ(Logged("Error  VKT_DownloadStart: could not open\t" + fifo.string() + "."), 1);
    EXPECT_EQ(Logged("Status DownloadThreadStart: thread created."), 0);
}

// The file system fills up after the first chunk: -10, also once nothing
// runs and after a cancel that finds nothing running, until the next start.
TEST_F(DownloadTest, OutOfSpaceWhileDownloading) {
    SmallFileSystem small(root() / "small", 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << kNeedsTmpfs << small.error();
    auto volume = VolumeOf({RecordingPlan::Single(1000000)});
    auto& logger = Plug(0, volume);
    const fs::path target = root() / "small" / "download.bin";
    {
        ChunkWatch watch(logger.device(), FirstSector(*volume, 1));
        watch.HoldAt(2);
        ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
        ASSERT_TRUE(watch.WaitUntilHeld());
        // The first chunk is written while the second is read: let it reach
        // the file before the file system fills up.
        for (int i = 0; i < 6000 && fs::file_size(target) < kChunk; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        small.Fill();
        watch.Release();
        WaitForWorker();
        // Chunk 3 may have been read ahead while chunk 2 was being written;
        // it is dropped with the write that hit the full disk.
        EXPECT_GE(watch.Chunks(), 2);
        EXPECT_LE(watch.Chunks(), 3);
    }
    EXPECT_EQ(Logged("Error  DownloadThreadStart: No space left on device."), 1);
    EXPECT_EQ(VKT_DownloadGetProgress(), -10);
    // What the full file system took of the second chunk stays.
    const std::uint64_t kept = fs::file_size(target);
    EXPECT_GE(kept, kChunk);
    EXPECT_LT(kept, 2 * kChunk);
    EXPECT_TRUE(HoldsRecording(target, 1, kept));

    EXPECT_EQ(VKT_DownloadCancel(), 0);
    EXPECT_EQ(Logged("Status VKT_DownloadCancel:\tno download\tpending."), 1);
    EXPECT_EQ(Logged("Status VKT_DownloadCancel: stopped."), 0);
    EXPECT_EQ(VKT_DownloadGetProgress(), -10);

    // The next download starts afresh.
    const fs::path elsewhere = work() / "download.bin";
    ASSERT_EQ(VKT_DownloadStart(1, elsewhere.c_str()), 0);
    EXPECT_NE(VKT_DownloadGetProgress(), -10);
    WaitForWorker();
    EXPECT_TRUE(HoldsRecording(elsewhere, 1, 1000000));
    ExpectIdle();
}

// A start while a download runs returns 0, asks the running download to stop
// and leaves its own target alone; the running download stops after the
// chunk it is copying.
TEST_F(DownloadTest, StartWhileRunningStopsTheRunningDownload) {
    auto volume = VolumeOf({RecordingPlan::Single(1000000), RecordingPlan::Single(56321)});
    auto& logger = Plug(0, volume);
    const fs::path first = work() / "first.bin";
    const fs::path second = work() / "second.bin";
    std::ofstream(second) << "untouched";
    ChunkWatch watch(logger.device(), FirstSector(*volume, 1));
    watch.HoldAt(2);
    ASSERT_EQ(VKT_DownloadStart(1, first.c_str()), 0);
    ASSERT_TRUE(watch.WaitUntilHeld());
    EXPECT_EQ(VKT_DownloadGetProgress(), 6);

    EXPECT_EQ(VKT_DownloadStart(2, second.c_str()), 0);
    EXPECT_EQ(Logged("Status VKT_DownloadStart: start breaks running download."), 1);
    EXPECT_EQ(Logged("Status VKT_DownloadCancel: stopped."), 1);
    EXPECT_EQ(ReadText(second), "untouched");
    watch.Release();
    WaitForWorker();
    EXPECT_EQ(watch.Chunks(), 2);
    EXPECT_TRUE(HoldsRecording(first, 1, 2 * kChunk));
    EXPECT_EQ(ReadText(second), "untouched");
    EXPECT_EQ(Logged("Status DownloadThreadStart: thread created."), 1);
    ExpectIdle();
}

// A cancel takes effect after the chunk being copied: the file holds whole
// chunks, or the whole recording when the final chunk was under way.
TEST_F(DownloadTest, CancelLeavesWholeChunks) {
    struct Case {
        std::uint64_t size;
        int cancelAt;  // chunk read during which the cancel comes
        std::uint64_t kept;
    };
    const std::vector<Case> cases = {{1000000, 1, kChunk}, {1000000, 3, 3 * kChunk}, {56321, 2, 56321}};
    std::vector<RecordingPlan> plans;
    for (const Case& c : cases) plans.push_back(RecordingPlan::Single(c.size));
    auto volume = VolumeOf(plans);
    auto& logger = Plug(0, volume);
    for (std::uint32_t number = 1; number <= cases.size(); ++number) {
        const Case& c = cases[number - 1];
        SCOPED_TRACE(number);
        ChunkWatch watch(logger.device(), FirstSector(*volume, number));
        watch.HoldAt(c.cancelAt);
        const fs::path target = work() / ("cancelled" + std::to_string(number) + ".bin");
        ASSERT_EQ(VKT_DownloadStart(static_cast<int>(number), target.c_str()), 0);
        ASSERT_TRUE(watch.WaitUntilHeld());
        int stopped = Logged("Status VKT_DownloadCancel: stopped.");
        EXPECT_EQ(VKT_DownloadCancel(), 0);
        EXPECT_EQ(Logged("Status VKT_DownloadCancel: stopped."), stopped + 1);
        watch.Release();
        WaitForWorker();
        EXPECT_EQ(watch.Chunks(), c.cancelAt);
        EXPECT_TRUE(HoldsRecording(target, number, c.kept));
        ExpectIdle();
    }
    EXPECT_EQ(ErrorLines(), 0);
}

// A chunk that cannot be read, the last one included, appends nothing and is
// logged with its sector and the bytes copied; so is a logger unplugged in
// the middle of a download.
TEST_F(DownloadTest, FailedReadAndUnplugStopTheDownload) {
    enum class Fault { Stall, Unplug };
    struct Case {
        std::uint64_t size;
        int failAt;  // chunk
        Fault fault;
    };
    const std::vector<Case> cases = {
        {1000000, 2, Fault::Stall}, {56321, 2, Fault::Stall}, {1000000, 3, Fault::Unplug}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        loggers_.clear();
        fs::remove(work() / "VKT_API.log");
        auto volume = VolumeOf({RecordingPlan::Single(c.size)});
        auto& device = Plug(0, volume).device();
        ChunkWatch watch(device, FirstSector(*volume, 1));
        if (c.fault == Fault::Stall)
            watch.At(c.failAt, [&device] { device.Faults().StallReadData(INT_MAX); });
        else
            watch.At(c.failAt, [&device] { device.Unplug(); });
        const fs::path target = work() / "failed.bin";
        ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
        WaitForWorker();
        const std::uint64_t copied = static_cast<std::uint64_t>(c.failAt - 1) * kChunk;
        EXPECT_EQ(watch.Chunks(), c.failAt);
        EXPECT_TRUE(HoldsRecording(target, 1, copied));
        const std::uint64_t sector = FirstSector(*volume, 1) + (c.failAt - 1) * 110u;
        EXPECT_EQ(Logged("Error  DownloadThreadProc: read of sector\t" + std::to_string(sector) + " failed, " +
                         std::to_string(copied) + " of " + std::to_string(c.size) + " bytes copied."),
                  1)
            << ReadLog();
        EXPECT_EQ(ErrorLines(), 1);
        ExpectIdle();
    }
}

// A clock on which every reading is 5 ms after the one before: each write of
// a download looks slow to the worker, which then hands every later chunk to
// the writer thread. Its sleeps are a millisecond of real time.
class SteppingClock final : public vkt::platform::Clock {
public:
    std::uint64_t NowMilliseconds() override { return now_.fetch_add(5) + 5; }
    void SleepMilliseconds(std::uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    void ThreadCreating() override { ++threads_; }
    void ThreadCreateFailed() override { --threads_; }
    void ThreadEnded() override { --threads_; }
    // True once every thread the library started has ended (a minute at most).
    bool WaitForThreads() {
        for (int i = 0; i < 60000 && threads_.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return threads_.load() == 0;
    }

private:
    std::atomic<std::uint64_t> now_{0};
    std::atomic<int> threads_{0};
};

// Chunks handed to the writer thread (writes that keep the worker waiting)
// reach the file in order, with the progress and the chunks asked as when
// the worker writes them itself; a failed read is logged once the chunks
// before it are in the file.
TEST_F(DownloadTest, SlowWritesGoToTheWriterThread) {
    struct Case {
        int failAt;  // chunk whose read stalls; 0: none
        std::uint64_t kept;
    };
    const std::vector<Case> cases = {{0, 1000000}, {4, 3 * kChunk}};
    const std::vector<unsigned> sectors = {110, 110, 110, 110, 110, 110, 110, 110, 110,
                                           110, 110, 110, 110, 110, 110, 110, 110, 84};
    const std::vector<int> progress = {-1, 6, 12, 17, 23, 29, 34, 40, 46, 51, 57, 62, 68, 74, 79, 85, 91, 96};
    SteppingClock stepping;
    vkt::platform::SetClock(&stepping);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        loggers_.clear();
        fs::remove(work() / "VKT_API.log");
        auto volume = VolumeOf({RecordingPlan::Single(1000000)});
        auto& device = Plug(0, volume).device();
        ChunkWatch watch(device, FirstSector(*volume, 1));
        if (c.failAt != 0) watch.At(c.failAt, [&device] { device.Faults().StallReadData(INT_MAX); });
        const fs::path target = work() / "slow.bin";
        ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
        ASSERT_TRUE(stepping.WaitForThreads());
        EXPECT_TRUE(HoldsRecording(target, 1, c.kept));
        if (c.failAt == 0) {
            EXPECT_EQ(watch.SectorsAsked(), sectors);
            EXPECT_EQ(watch.ProgressSeen(), progress);
            EXPECT_EQ(ErrorLines(), 0);
        } else {
            EXPECT_EQ(watch.Chunks(), c.failAt);
            const std::uint64_t sector = FirstSector(*volume, 1) + (c.failAt - 1) * 110u;
            EXPECT_EQ(Logged("Error  DownloadThreadProc: read of sector\t" + std::to_string(sector) + " failed, " +
                             std::to_string(c.kept) + " of 1000000 bytes copied."),
                      1)
                << ReadLog();
            EXPECT_EQ(ErrorLines(), 1);
        }
        ExpectIdle();
    }
    vkt::platform::SetClock(clock_);
}

// The recording list read while a download runs: the library keeps the
// commands of both apart on the one device, so both come out right.
TEST_F(DownloadTest, ListingWhileDownloading) {
    constexpr std::uint64_t kSize = 8u << 20;  // 149 chunks
    auto volume = VolumeOf({RecordingPlan::Single(kSize), RecordingPlan::Single(1000)});
    auto& logger = Plug(0, volume);
    logger.device().SetTraceEnabled(false);
    // Paced as a USB 2.0 link carries it (about 0.3 s), so that the listings
    // find the download under way however late this thread gets to run on a
    // busy machine; unpaced, its last chunk could come before the first
    // listing's open.
    logger.device().SetLink(vkt::sim::kUsb2HighSpeed);
    ChunkWatch watch(logger.device(), FirstSector(*volume, 1));
    std::mutex lock;
    std::condition_variable underway;
    bool started = false;
    watch.At(2, [&] {
        std::lock_guard<std::mutex> guard(lock);
        started = true;
        underway.notify_all();
    });
    const fs::path target = work() / "download.bin";
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(underway.wait_for(guard, std::chrono::minutes(1), [&] { return started; }));
    }
    constexpr int kAllChunks = static_cast<int>((kSize + kChunk - 1) / kChunk);
    int listings = 0;
    int duringDownload = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
        int count = 0;
        ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
        ASSERT_EQ(count, 2);
        FileInfoRow rows[2] = {};
        ASSERT_EQ(VKT_GetFileInfo(rows, 2), 0);
        EXPECT_STREQ(rows[0].size, "8388608");
        EXPECT_STREQ(rows[1].size, "1000");
        ++listings;
        if (watch.Chunks() < kAllChunks) ++duringDownload;
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the download did not get to its last chunk";
    } while (watch.Chunks() < kAllChunks || listings < 3);
    WaitForWorker();
    EXPECT_GE(duringDownload, 1);
    EXPECT_EQ(watch.Chunks(), kAllChunks);
    EXPECT_TRUE(HoldsRecording(target, 1, kSize));
    EXPECT_EQ(ErrorLines(), 0);
}

// VKT_DownloadStart2 downloads into "VKT.QZx" of the folder "QuendixDownload"
// in the home directory, creating the folder.
TEST_F(DownloadTest, DownloadStart2TargetsTheHomeFolder) {
    const fs::path home = root() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    Plug(0, VolumeOf({RecordingPlan::Single(1000), RecordingPlan::Single(56321)}));
    EXPECT_EQ(VKT_DownloadStart2(2), 0);
    WaitForWorker();
    const fs::path target = home / "QuendixDownload" / "VKT.QZx";
    EXPECT_TRUE(HoldsRecording(target, 2, 56321));
    EXPECT_EQ(Logged("Status VKT_DownloadStart2: see " + target.string()), 1);
    ExpectIdle();
}

// Progress is 100 less the integer part of remaining / total × 100 taken in
// single precision: a quotient just below an integer rounds up to it.
TEST(DownloadProgress, SinglePrecisionQuotient) {
    struct Case {
        std::uint64_t remaining, total;
        int progress;
    };
    const Case cases[] = {
        {943680, 1000000, 6},
        {56320, 112640, 50},
        {1, 56321, 100},
        {1000, 1000, 0},
        {3, 7, 58},
        {499999999, 1000000000, 50},                  // 49.9999999 is 50 in single precision
        {999999999999ull, 1000000000000ull, 0},       // and 99.9999999999 is 100
        {0xFFFF0000ull, 0xFFFF0000ull + (1u << 20), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vkt::DownloadProgress(c.remaining, c.total), c.progress) << c.remaining << " of " << c.total;
}

}  // namespace
