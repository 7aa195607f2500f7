// The handle-based interface (vktl.h) against emulated loggers: naming and
// opening several loggers, the recording list in one pass, downloads on the
// caller's thread from several loggers at once, every way a download ends,
// resuming after an unplug, erase with its wait, and recording control
// through the logger's record-state model, which every process shares.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VKT_API.h"
#include "chunk_watch.h"
#include "logger/record_state_model.h"
#include "logger/shared_record_state.h"
#include "platform/platform.h"
#include "manual_clock.h"
#include "recording_file.h"
#include "sim_logger.h"
#include "volumes/fat32_volume.h"
#include "vktl.h"

namespace {

namespace fs = std::filesystem;
using vkt::sim::RecordingPlan;
using vkt::test::ChunkWatch;
using vkt::test::HoldsRecording;

constexpr std::uint64_t kChunk = VKTL_CHUNK_BYTES;

using vkt::test::VolumeOf;

std::string LastError(const vktl_logger* logger) {
    char text[512];
    vktl_last_error(logger, text, sizeof text);
    return text;
}

// A handle that closes itself.
struct Handle {
    vktl_logger* logger = nullptr;
    explicit Handle(const char* name) { status = vktl_open(name, &logger); }
    ~Handle() { vktl_close(logger); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    vktl_status status;
};

class HandleTest : public vkt::test::LoggerTest {};

TEST_F(HandleTest, LoggersAreListedByNameAndOpenedByNameOrAsTheFirst) {
    Plug(0, VolumeOf({RecordingPlan::Single(1000)}));
    Plug(2, VolumeOf({RecordingPlan::Single(2000), RecordingPlan::Single(3000)}));
    std::vector<vktl_device_info> devices(4);
    ASSERT_EQ(vktl_list_devices(devices.data(), 4), 2);
    EXPECT_STREQ(devices[0].name, "Ezusb-0");
    EXPECT_STREQ(devices[1].name, "Ezusb-2");
    EXPECT_STREQ(devices[0].kind, "socket");
    EXPECT_EQ(vktl_list_devices(nullptr, 0), 2);
    ASSERT_EQ(vktl_list_devices(devices.data(), 1), 2);  // one entry filled, both counted

    Handle second("Ezusb-2");
    ASSERT_EQ(second.status, VKTL_OK);
    EXPECT_STREQ(vktl_name(second.logger), "Ezusb-2");
    std::size_t count = 0;
    ASSERT_EQ(vktl_recordings(second.logger, nullptr, 0, &count, nullptr), VKTL_OK);
    EXPECT_EQ(count, 2u);

    Handle first(nullptr);
    ASSERT_EQ(first.status, VKTL_OK);
    EXPECT_STREQ(vktl_name(first.logger), "Ezusb-0");

    for (const char* missing : {"Ezusb-1", "usb-9-9", "nothing"}) {
        vktl_logger* logger = reinterpret_cast<vktl_logger*>(1);
        EXPECT_EQ(vktl_open(missing, &logger), VKTL_NOT_FOUND) << missing;
        EXPECT_EQ(logger, nullptr);
    }
    vktl_logger* none = nullptr;
    EXPECT_EQ(vktl_open(std::string(VKTL_NAME_SIZE, 'x').c_str(), &none), VKTL_BAD_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// Many threads opening one logger at once (each open a connection of its
// own): a logger busy with the others' opens is busy, not missing, so every
// open succeeds and every handle finds the logger plugged in.
TEST_F(HandleTest, ManyThreadsOpeningAtOnceAllFindTheLogger) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kThreads = 48, kOpens = 3;
#else
    constexpr int kThreads = 64, kOpens = 10;
#endif
    Plug(0);
    std::atomic<int> waiting{kThreads};
    std::vector<int> failed(kThreads, 0), unplugged(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // All at once: each thread starts when every one has been made.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int n = 0; n < kOpens; ++n) {
                vktl_logger* logger = nullptr;
                if (vktl_open("Ezusb-0", &logger) != VKTL_OK) {
                    ++failed[t];
                    continue;
                }
                int plugged = 0;
                if (vktl_plugged(logger, &plugged) != VKTL_OK || plugged != 1) ++unplugged[t];
                vktl_close(logger);
            }
        });
    for (auto& thread : threads) thread.join();
    int failures = 0, notPlugged = 0;
    for (int t = 0; t < kThreads; ++t) failures += failed[t], notPlugged += unplugged[t];
    EXPECT_EQ(failures, 0) << "of " << kThreads * kOpens << " opens";
    EXPECT_EQ(notPlugged, 0) << "of " << kThreads * kOpens << " plug checks";
}

TEST_F(HandleTest, TheRecordingListGivesStoredNamesSizesAndTimesAsNumbers) {
    RecordingPlan late = RecordingPlan::Single(56321);
    late.created = vkt::sim::DosTimestamp{2031, 12, 31, 23, 59, 58};
    Plug(0, VolumeOf({RecordingPlan::Single(1000000), late, RecordingPlan::Run(0xFFFF0000ull + 5)}));
    Handle handle("Ezusb-0");
    ASSERT_EQ(handle.status, VKTL_OK);
    std::vector<vktl_recording> rows(5);
    std::size_t count = 0;
    int more = -1;
    ASSERT_EQ(vktl_recordings(handle.logger, rows.data(), rows.size(), &count, &more), VKTL_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(rows[0].number, 1);
    EXPECT_STREQ(rows[0].name, "RC000010.VKT");
    EXPECT_EQ(rows[0].size, 1000000u);
    EXPECT_EQ((std::vector<int>{rows[0].year, rows[0].month, rows[0].day, rows[0].hour, rows[0].minute,
                                rows[0].second}),
              (std::vector<int>{2009, 9, 11, 15, 30, 10}));
    EXPECT_EQ((std::vector<int>{rows[1].year, rows[1].month, rows[1].day, rows[1].hour, rows[1].minute,
                                rows[1].second}),
              (std::vector<int>{2031, 12, 31, 23, 59, 58}));
    EXPECT_EQ(rows[2].number, 3);
    EXPECT_EQ(rows[2].size, 0xFFFF0000ull + 5);  // the pieces joined

    // The exports count the same recordings.
    int exported = 0;
    ASSERT_EQ(VKT_GetNumberOfRecords(&exported), 0);
    EXPECT_EQ(exported, 3);
}

// A directory whose sectors cannot be read is no empty logger: the list and
// the download say so.
TEST_F(HandleTest, ADirectoryThatCannotBeReadIsAFailureNotAnEmptyList) {
    auto& logger = Plug(0, VolumeOf({RecordingPlan::Single(1000)}));
    logger.device().SetCommandHook([&](const std::uint8_t* cbw) {
        const unsigned sectors = static_cast<unsigned>(cbw[22]) << 8 | cbw[23];
        if (cbw[15] == 0x28 && sectors == 100) logger.device().Faults().FailCommand(0x28, 1);
    });
    Handle handle("Ezusb-0");
    std::size_t count = 7;
    EXPECT_EQ(vktl_recordings(handle.logger, nullptr, 0, &count, nullptr), VKTL_READ_FAILED);
    EXPECT_EQ(count, 7u);
    EXPECT_NE(LastError(handle.logger).find("directory"), std::string::npos) << LastError(handle.logger);
    EXPECT_EQ(vktl_download(handle.logger, 1, (work() / "x.bin").c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              VKTL_READ_FAILED);
    EXPECT_FALSE(fs::exists(work() / "x.bin"));
    logger.device().SetCommandHook(nullptr);
}

// Three loggers at once, each downloaded on a thread of its own, byte-exact,
// with the progress rising to the total.
TEST_F(HandleTest, SeveralLoggersDownloadAtOnce) {
    const std::vector<std::uint64_t> sizes = {3000000, 2500001, kChunk * 20};
    for (int slot = 0; slot < 3; ++slot) Plug(slot, VolumeOf({RecordingPlan::Single(sizes[slot])}));
    struct Result {
        vktl_status status = VKTL_NO_MEMORY;
        std::uint64_t held = 0;
        std::uint64_t lastProgress = 0;
        bool rising = true;
    };
    std::vector<Result> results(3);
    std::vector<std::thread> threads;
    for (int slot = 0; slot < 3; ++slot) {
        threads.emplace_back([&, slot] {
            Handle handle(("Ezusb-" + std::to_string(slot)).c_str());
            if (handle.status != VKTL_OK) return;
            auto progress = [](void* context, std::uint64_t held, std::uint64_t) -> int {
                auto& result = *static_cast<Result*>(context);
                if (held <= result.lastProgress) result.rising = false;
                result.lastProgress = held;
                return 0;
            };
            const fs::path target = work() / ("logger" + std::to_string(slot) + ".bin");
            results[slot].status = vktl_download(handle.logger, 1, target.c_str(), 0, progress, &results[slot],
                                                 nullptr, &results[slot].held);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(results[slot].status, VKTL_OK);
        EXPECT_EQ(results[slot].held, sizes[slot]);
        EXPECT_EQ(results[slot].lastProgress, sizes[slot]);
        EXPECT_TRUE(results[slot].rising);
        EXPECT_TRUE(HoldsRecording(work() / ("logger" + std::to_string(slot) + ".bin"), 1, sizes[slot]));
    }
}

// Every way a download ends, with what the target then holds.
TEST_F(HandleTest, EveryEndOfADownload) {
    constexpr std::uint64_t kSize = 1000000;  // 18 chunks, the last one short
    enum class Act { None, CancelToken, ProgressStops, Unplug, Stall, Erase };
    struct Case {
        const char* what;
        int number;
        std::uint64_t offset;
        Act act;
        int atChunk;
        vktl_status status;
        std::uint64_t held;  // bytes of the recording in the target afterwards
    };
    const std::vector<Case> cases = {
        {"done", 1, 0, Act::None, 0, VKTL_OK, kSize},
        {"done from an offset in a sector", 1, 700001, Act::None, 0, VKTL_OK, kSize},
        {"offset at the end", 1, kSize, Act::None, 0, VKTL_OK, kSize},
        {"cancel token from another thread", 1, 0, Act::CancelToken, 4, VKTL_CANCELLED, 4 * kChunk},
        {"progress function stops it", 1, 0, Act::ProgressStops, 3, VKTL_CANCELLED, 3 * kChunk},
        {"logger unplugged", 1, 0, Act::Unplug, 5, VKTL_GONE, 4 * kChunk},
        {"read fails", 1, 0, Act::Stall, 2, VKTL_READ_FAILED, 1 * kChunk},
        {"erased by another program", 1, 0, Act::Erase, 3, VKTL_CHANGED, kSize},
        {"no such recording", 3, 0, Act::None, 0, VKTL_NO_RECORDING, 0},
        {"number 0", 0, 0, Act::None, 0, VKTL_BAD_ARGUMENT, 0},
        {"offset past the end", 1, kSize + 1, Act::None, 0, VKTL_BAD_ARGUMENT, kSize + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loggers_.clear();
        auto volume = VolumeOf({RecordingPlan::Single(kSize), RecordingPlan::Single(5000)});
        auto& logger = Plug(0, volume);
        if (c.act == Act::Stall) logger.ExpectHostProtocolErrors("a stalled read");
        auto& device = logger.device();
        ChunkWatch watch(device, volume->Recordings().at(0).firstSector);
        Handle handle("Ezusb-0");
        ASSERT_EQ(handle.status, VKTL_OK);
        vktl_cancel* cancel = vktl_cancel_new();
        std::thread canceller;
        switch (c.act) {
            case Act::CancelToken:
                // Set from another thread while the download waits at the chunk.
                watch.HoldAt(c.atChunk);
                canceller = std::thread([&] {
                    if (watch.WaitUntilHeld()) vktl_cancel_set(cancel);
                    watch.Release();
                });
                break;
            case Act::Unplug:
                watch.At(c.atChunk, [&device] { device.Unplug(); });
                break;
            case Act::Stall:
                watch.At(c.atChunk, [&device] { device.Faults().StallReadData(INT_MAX); });
                break;
            case Act::Erase:
                watch.At(c.atChunk, [volume] { volume->EraseRecordings(); });
                break;
            default:
                break;
        }
        struct Stop {
            std::uint64_t after;
        } stop{c.act == Act::ProgressStops ? c.atChunk * kChunk : UINT64_MAX};
        auto progress = [](void* context, std::uint64_t held, std::uint64_t) -> int {
            return held >= static_cast<Stop*>(context)->after ? 1 : 0;
        };
        const fs::path target = work() / "target.bin";
        fs::remove(target);
        if (c.offset > 0 && c.offset <= kSize) {
            // The first `offset` bytes from an earlier run, and a tail to cut off.
            ASSERT_EQ(vktl_download(handle.logger, 1, target.c_str(), 0, nullptr, nullptr, nullptr, nullptr), VKTL_OK);
            fs::resize_file(target, c.offset);
            std::ofstream(target, std::ios::app) << "tail";
        }
        std::uint64_t held = 12345;
        const vktl_status status =
            vktl_download(handle.logger, c.number, target.c_str(), c.offset, progress, &stop, cancel, &held);
        if (canceller.joinable()) canceller.join();
        vktl_cancel_free(cancel);
        EXPECT_EQ(status, c.status) << vktl_strerror(status) << ": " << LastError(handle.logger);
        EXPECT_EQ(held, c.held);
        if (c.status == VKTL_OK || c.status == VKTL_CANCELLED || c.status == VKTL_GONE ||
            c.status == VKTL_READ_FAILED) {
            EXPECT_TRUE(HoldsRecording(target, 1, c.held));
        }
        if (c.status == VKTL_OK) {
            EXPECT_EQ(LastError(handle.logger), "");
        }
        if (c.status == VKTL_NO_RECORDING || c.status == VKTL_BAD_ARGUMENT) {
            EXPECT_FALSE(fs::exists(target)) << "a refused download leaves no file";
            EXPECT_NE(LastError(handle.logger), "");
        }
    }
}

TEST_F(HandleTest, ADownloadResumesAfterTheLoggerWasUnpluggedAndPluggedBack) {
    constexpr std::uint64_t kSize = 2000000;
    auto volume = VolumeOf({RecordingPlan::Single(kSize)});
    std::uint64_t held = 0;
    const fs::path target = work() / "resumed.bin";
    Handle handle("Ezusb-0");
    {
        auto& device = Plug(0, volume).device();
        ASSERT_EQ(vktl_open("Ezusb-0", &handle.logger), VKTL_OK);
        ChunkWatch watch(device, volume->Recordings().at(0).firstSector);
        watch.At(7, [&device] { device.Unplug(); });
        EXPECT_EQ(vktl_download(handle.logger, 1, target.c_str(), 0, nullptr, nullptr, nullptr, &held), VKTL_GONE);
        EXPECT_EQ(held, 6 * kChunk);
    }
    loggers_.clear();
    int plugged = 1;
    ASSERT_EQ(vktl_plugged(handle.logger, &plugged), VKTL_OK);
    EXPECT_EQ(plugged, 0);
    EXPECT_EQ(vktl_download(handle.logger, 1, target.c_str(), held, nullptr, nullptr, nullptr, &held),
              VKTL_NOT_FOUND);

    // Plugged in again: the same handle finds it, and the download goes on
    // from where the file ends, reading only the chunk before it (to compare
    // with what the file keeps) and the rest.
    auto& device = Plug(0, volume).device();
    ChunkWatch watch(device, volume->Recordings().at(0).firstSector);
    ASSERT_EQ(vktl_download(handle.logger, 1, target.c_str(), held, nullptr, nullptr, nullptr, &held), VKTL_OK);
    EXPECT_EQ(held, kSize);
    EXPECT_TRUE(HoldsRecording(target, 1, kSize));
    const std::uint64_t rest = kSize - 6 * kChunk;
    EXPECT_EQ(watch.Chunks(), 1 + static_cast<int>((rest + kChunk - 1) / kChunk));
}

TEST_F(HandleTest, ADownloadIntoAnOpenFileWritesFromItsPositionAndLeavesItOpen) {
    Plug(0, VolumeOf({RecordingPlan::Single(300000)}));
    Handle handle("Ezusb-0");
    const fs::path target = work() / "open.bin";
    // Open for reading too: a resume reads back the bytes before the position.
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The first 100,000 bytes written by the caller, the rest by the library.
    ASSERT_EQ(vktl_download(handle.logger, 1, target.c_str(), 0, nullptr, nullptr, nullptr, nullptr), VKTL_OK);
    fs::resize_file(target, 100000);
    ASSERT_EQ(lseek(fd, 100000, SEEK_SET), 100000);
    std::uint64_t held = 0;
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, fd, 100000, nullptr, nullptr, nullptr, &held), VKTL_OK);
    EXPECT_EQ(held, 300000u);
    EXPECT_EQ(write(fd, "", 0), 0) << "the caller's descriptor is still open";
    close(fd);
    EXPECT_TRUE(HoldsRecording(target, 1, 300000));

    // A resume into a descriptor that cannot be read back is refused, the
    // file as it was.
    fs::resize_file(target, 100000);
    const int writeOnly = open(target.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writeOnly, 0);
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, writeOnly, 100000, nullptr, nullptr, nullptr, &held),
              VKTL_BAD_ARGUMENT);
    EXPECT_EQ(held, 100000u);
    EXPECT_NE(LastError(handle.logger).find("read back"), std::string::npos) << LastError(handle.logger);
    close(writeOnly);
    EXPECT_TRUE(HoldsRecording(target, 1, 100000));

    // A full device and a descriptor that is not open for writing.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, full, 0, nullptr, nullptr, nullptr, &held), VKTL_TARGET_FULL);
    EXPECT_EQ(held, 0u);
    close(full);
    const int readOnly = open(target.c_str(), O_RDONLY);
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, readOnly, 0, nullptr, nullptr, nullptr, &held), VKTL_BAD_ARGUMENT);
    close(readOnly);
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, -1, 0, nullptr, nullptr, nullptr, &held), VKTL_BAD_ARGUMENT);
}

TEST_F(HandleTest, AFileShorterThanTheOffsetIsRefusedAndLeftAsItWasAndTheLogSaysSo) {
    Plug(0, VolumeOf({RecordingPlan::Single(300000)}));
    Handle handle("Ezusb-0");
    const fs::path target = work() / "short.bin";
    std::string twelve(12, '\0');  // the recording's first twelve bytes
    vkt::sim::Fat32Volume::FillRecording(1, 0, reinterpret_cast<std::uint8_t*>(twelve.data()), twelve.size());
    std::ofstream(target, std::ios::binary) << twelve;
    std::uint64_t held = 0;
    EXPECT_EQ(vktl_download(handle.logger, 1, target.c_str(), 13, nullptr, nullptr, nullptr, &held),
              VKTL_BAD_ARGUMENT);
    EXPECT_EQ(fs::file_size(target), 12u);
    EXPECT_NE(LastError(handle.logger).find("fewer"), std::string::npos) << LastError(handle.logger);
    // With logging on, the diagnostic log has it too; off, nothing more.
    vktl_set_logging(1);
    vktl_download(handle.logger, 1, target.c_str(), 13, nullptr, nullptr, nullptr, &held);
    const std::string logged = "\tError  vktl Ezusb-0: " + LastError(handle.logger) + " (bad argument)\n";
    EXPECT_EQ(vktl_download(handle.logger, 1, target.c_str(), 12, nullptr, nullptr, nullptr, &held), VKTL_OK);
    vktl_set_logging(0);
    vktl_download(handle.logger, 1, target.c_str(), 14, nullptr, nullptr, nullptr, &held);
    EXPECT_NE(ReadLog().find(logged), std::string::npos) << ReadLog();
    EXPECT_NE(ReadLog().find("\tStatus vktl Ezusb-0: recording 1 downloaded, 299988 bytes from byte 12 on\n"),
              std::string::npos)
        << ReadLog();
    EXPECT_EQ(ReadLog().find("14 bytes"), std::string::npos) << ReadLog();
}

// Too little free space for the rest of the recording: refused before a
// byte is read or written, and a file that was there keeps what it held.
TEST_F(HandleTest, TooLittleRoomIsRefusedAtTheStart) {
    Plug(0, VolumeOf({RecordingPlan::Single(2000000)}));
    const fs::path small = work() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "needs a small tmpfs of its own (run as root): " << std::strerror(errno);
    Handle handle("Ezusb-0");
    std::uint64_t held = 0;
    const fs::path fresh = small / "fresh.bin";
    EXPECT_EQ(vktl_download(handle.logger, 1, fresh.c_str(), 0, nullptr, nullptr, nullptr, &held), VKTL_NO_ROOM);
    EXPECT_FALSE(fs::exists(fresh));
    const fs::path kept = small / "kept.bin";
    std::ofstream(kept) << "earlier bytes";
    EXPECT_EQ(vktl_download(handle.logger, 1, kept.c_str(), 0, nullptr, nullptr, nullptr, &held), VKTL_NO_ROOM);
    EXPECT_EQ(fs::file_size(kept), 13u);
    EXPECT_NE(LastError(handle.logger).find("free"), std::string::npos) << LastError(handle.logger);
    umount2(small.c_str(), MNT_DETACH);
}

// Another logger's recording of the same name, size and date, with other
// bytes: the volume's sectors from the recording's first on, each byte
// turned by kOther.
constexpr std::uint8_t kOther = 0x5A;
class OtherBytesVolume final : public vkt::sim::Volume {
public:
    OtherBytesVolume(std::shared_ptr<vkt::sim::Fat32Volume> same, std::uint64_t firstSector)
        : same_(std::move(same)), firstSector_(firstSector) {}
    std::uint64_t SectorCount() const override { return same_->SectorCount(); }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override {
        if (!same_->Read(lba, count, out)) return false;
        for (std::uint64_t sector = std::max(lba, firstSector_); sector < lba + count; ++sector)
            for (std::size_t i = 0; i < 512; ++i) out[(sector - lba) * 512 + i] ^= kOther;
        return true;
    }

private:
    std::shared_ptr<vkt::sim::Fat32Volume> same_;
    std::uint64_t firstSector_;
};

// The bytes of `path` from `skip` on: the first `length` bytes of recording
// 1, or with `other` of the other logger's recording 1.
::testing::AssertionResult HoldsFrom(const fs::path& path, std::uint64_t skip, std::uint64_t length, bool other) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != skip + length)
        return ::testing::AssertionFailure() << path << " holds " << bytes.size() << " bytes, not " << skip + length;
    std::vector<std::uint8_t> want(length);
    vkt::sim::Fat32Volume::FillRecording(1, 0, want.data(), want.size());
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t expected = other ? static_cast<std::uint8_t>(want[i] ^ kOther) : want[i];
        if (static_cast<std::uint8_t>(bytes[skip + i]) != expected)
            return ::testing::AssertionFailure() << path << ": byte " << i << " is not the " << (other ? "other" : "same")
                                                 << " recording's";
    }
    return ::testing::AssertionSuccess();
}

// A part kept from one logger, resumed against another logger's recording
// of the same name, size and date: the bytes kept before the offset are
// compared with the recording's, and on a mismatch the part is discarded and
// the download starts over, saying so; a part of the same recording goes
// on from its end.
TEST_F(HandleTest, AResumeComparesTheKeptBytesAndStartsOverWhenTheyAreAnotherRecordings) {
    constexpr std::uint64_t kSize = 500000;
    auto sameVolume = VolumeOf({RecordingPlan::Single(kSize)});
    const std::uint64_t first = sameVolume->Recordings().at(0).firstSector;
    Plug(0, sameVolume);
    auto& other = Plug(1, std::make_shared<OtherBytesVolume>(VolumeOf({RecordingPlan::Single(kSize)}), first));
    Handle handleA("Ezusb-0"), handleB("Ezusb-1");
    ASSERT_EQ(handleA.status, VKTL_OK);
    ASSERT_EQ(handleB.status, VKTL_OK);
    {
        vktl_recording a{}, b{};
        std::size_t count = 0;
        ASSERT_EQ(vktl_recordings(handleA.logger, &a, 1, &count, nullptr), VKTL_OK);
        ASSERT_EQ(vktl_recordings(handleB.logger, &b, 1, &count, nullptr), VKTL_OK);
        ASSERT_STREQ(a.name, b.name);
        ASSERT_EQ(a.size, b.size);
        ASSERT_EQ(std::vector<int>({a.year, a.month, a.day, a.hour, a.minute, a.second}),
                  std::vector<int>({b.year, b.month, b.day, b.hour, b.minute, b.second}));
    }
    struct Case {
        const char* what;
        bool fd;                // through vktl_download_fd, behind a header of the caller's
        bool partOfOther;       // the part was downloaded from the same logger it is resumed against
        std::uint64_t offset;
        bool stopAtZero;        // the progress function stops the download when told 0
        vktl_status status;
        std::uint64_t held;
    };
    const std::vector<Case> cases = {
        {"another's part, a chunk and more", false, false, 300001, false, VKTL_RESTARTED, kSize},
        {"another's part, less than a chunk", false, false, 1000, false, VKTL_RESTARTED, kSize},
        {"another's part into a descriptor", true, false, 300001, false, VKTL_RESTARTED, kSize},
        {"another's part, stopped when told", false, false, 300001, true, VKTL_CANCELLED, 0},
        {"its own part", false, true, 300001, false, VKTL_OK, kSize},
        {"its own part, less than a chunk", false, true, 1000, false, VKTL_OK, kSize},
        {"its own part into a descriptor", true, true, 300001, false, VKTL_OK, kSize},
    };
    const std::string header = "the caller's own header";
    vktl_set_logging(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = work() / "rec1.vkt";
        {
            // The part: the first `offset` bytes of recording 1 of logger A
            // or of B, behind the header for a descriptor.
            const fs::path whole = work() / "whole.bin";
            ASSERT_EQ(vktl_download(c.partOfOther ? handleB.logger : handleA.logger, 1, whole.c_str(), 0, nullptr,
                                    nullptr, nullptr, nullptr),
                      VKTL_OK);
            fs::resize_file(whole, c.offset);
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (c.fd) out << header;
            out << std::ifstream(whole, std::ios::binary).rdbuf();
        }
        // The reads of B's recording, by the sector where each starts.
        std::vector<std::uint64_t> reads;
        std::mutex readsLock;
        other.device().SetCommandHook([&](const std::uint8_t* cbw) {
            const std::uint8_t* block = cbw + 15;
            const std::uint64_t lba = std::uint64_t{block[2]} << 24 | block[3] << 16 | block[4] << 8 | block[5];
            std::lock_guard<std::mutex> guard(readsLock);
            if (block[0] == 0x28 && lba >= first) reads.push_back(lba - first);
        });
        struct Told {
            bool stopAtZero;
            std::vector<std::uint64_t> held;
        } told{c.stopAtZero, {}};
        auto progress = [](void* context, std::uint64_t held, std::uint64_t) -> int {
            auto& t = *static_cast<Told*>(context);
            t.held.push_back(held);
            return t.stopAtZero && held == 0 ? 1 : 0;
        };
        std::uint64_t held = 12345;
        vktl_status status;
        if (c.fd) {
            const int fd = open(target.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(header.size() + c.offset));
            status = vktl_download_fd(handleB.logger, 1, fd, c.offset, progress, &told, nullptr, &held);
            close(fd);
        } else {
            status = vktl_download(handleB.logger, 1, target.c_str(), c.offset, progress, &told, nullptr, &held);
        }
        other.device().SetCommandHook(nullptr);
        EXPECT_EQ(status, c.status) << vktl_strerror(status) << ": " << LastError(handleB.logger);
        EXPECT_EQ(held, c.held);
        if (c.fd) {
            std::ifstream in(target, std::ios::binary);
            std::string kept(header.size(), '\0');
            in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
            EXPECT_EQ(kept, header) << "the bytes before the recording's first are the caller's";
        }
        EXPECT_TRUE(HoldsFrom(target, c.fd ? header.size() : 0, c.held, true)) << "B's bytes exactly";
        ASSERT_FALSE(told.held.empty());
        const std::string said = "the part did not match the recording; downloaded from the start";
        if (c.status == VKTL_OK) {
            EXPECT_EQ(LastError(handleB.logger), "");
            EXPECT_EQ(std::count(told.held.begin(), told.held.end(), 0u), 0) << "never told 0";
            // Nothing before the kept chunk is read again.
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(*std::min_element(reads.begin(), reads.end()),
                      (c.offset - std::min<std::uint64_t>(c.offset, kChunk)) / 512);
        } else {
            EXPECT_EQ(LastError(handleB.logger).rfind(said, 0), 0u) << LastError(handleB.logger);
            EXPECT_EQ(told.held.front(), 0u) << "told 0 first";
        }
    }
    vktl_set_logging(0);
    EXPECT_NE(ReadLog().find("\tStatus vktl Ezusb-1: recording 1 downloaded, 500000 bytes from byte 0 on: the part did "
                             "not match the recording; downloaded from the start\n"),
              std::string::npos)
        << ReadLog();
}

// A cancel token set before the download starts is seen before a byte is
// read of the recording or anything is written or cut.
TEST_F(HandleTest, ACancelTokenSetAlreadyLeavesTheTargetAsItWas) {
    constexpr std::uint64_t kSize = 300000;
    auto volume = VolumeOf({RecordingPlan::Single(kSize)});
    auto& logger = Plug(0, volume);
    Handle handle("Ezusb-0");
    ASSERT_EQ(handle.status, VKTL_OK);
    const fs::path earlier = work() / "earlier.bin";
    ASSERT_EQ(vktl_download(handle.logger, 1, earlier.c_str(), 0, nullptr, nullptr, nullptr, nullptr), VKTL_OK);
    fs::resize_file(earlier, 100000);
    struct Case {
        const char* what;
        bool exists;  // the target holds the recording's first 100,000 bytes
        bool fd;
        std::uint64_t offset;
    };
    const std::vector<Case> cases = {
        {"a file that is there, from 0", true, false, 0},
        {"a file that is there, resumed", true, false, 100000},
        {"a file that is not there", false, false, 0},
        {"a descriptor, from 0", true, true, 0},
        {"a descriptor, resumed", true, true, 100000},
    };
    vktl_cancel* cancel = vktl_cancel_new();
    vktl_cancel_set(cancel);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = work() / "target.bin";
        fs::remove(target);
        if (c.exists) fs::copy_file(earlier, target);
        ChunkWatch watch(logger.device(), volume->Recordings().at(0).firstSector);
        std::uint64_t held = 12345;
        vktl_status status;
        if (c.fd) {
            const int fd = open(target.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            lseek(fd, static_cast<off_t>(c.offset), SEEK_SET);
            status = vktl_download_fd(handle.logger, 1, fd, c.offset, nullptr, nullptr, cancel, &held);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.offset));
            close(fd);
        } else {
            status = vktl_download(handle.logger, 1, target.c_str(), c.offset, nullptr, nullptr, cancel, &held);
        }
        EXPECT_EQ(status, VKTL_CANCELLED) << vktl_strerror(status);
        EXPECT_EQ(held, c.offset);
        EXPECT_NE(LastError(handle.logger).find("before the download started"), std::string::npos)
            << LastError(handle.logger);
        if (c.exists) {
            EXPECT_TRUE(HoldsRecording(target, 1, 100000));
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        // Not a byte of the recording was read.
        EXPECT_EQ(watch.Chunks(), 0);
    }
    vktl_cancel_free(cancel);
}

// Collects everything read from `fd` until its writer closes it.
std::thread Collect(int fd, std::vector<std::uint8_t>* out) {
    return std::thread([fd, out] {
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out->insert(out->end(), buffer, buffer + n);
        }
        close(fd);
    });
}

// Pipes, sockets and devices take a download from 0: their file system's
// free space (pipefs, devtmpfs) says nothing about them. A resume into one
// cannot be checked and is refused; a reader that goes away fails the
// write, without a signal.
TEST_F(HandleTest, ADownloadGoesIntoAPipeASocketOrADevice) {
    constexpr std::uint64_t kSize = 1000001;
    Plug(0, VolumeOf({RecordingPlan::Single(kSize)}));
    Handle handle("Ezusb-0");
    ASSERT_EQ(handle.status, VKTL_OK);
    std::vector<std::uint8_t> want(kSize);
    vkt::sim::Fat32Volume::FillRecording(1, 0, want.data(), want.size());
    enum class Kind { Pipe, Socket, DevNull };
    struct Case {
        const char* what;
        Kind kind;
        std::uint64_t offset;
        vktl_status status;
    };
    const std::vector<Case> cases = {
        {"a pipe", Kind::Pipe, 0, VKTL_OK},
        {"a socket", Kind::Socket, 0, VKTL_OK},
        {"/dev/null", Kind::DevNull, 0, VKTL_OK},
        {"a pipe, resumed", Kind::Pipe, 1000, VKTL_BAD_ARGUMENT},
        {"/dev/null, resumed", Kind::DevNull, 1000, VKTL_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2] = {-1, -1};
        if (c.kind == Kind::Pipe) {
            ASSERT_EQ(pipe(ends), 0);
        } else if (c.kind == Kind::Socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        } else {
            ASSERT_GE(ends[1] = open("/dev/null", O_WRONLY), 0);
        }
        std::vector<std::uint8_t> got;
        std::thread reader;
        if (ends[0] >= 0) reader = Collect(ends[0], &got);
        std::uint64_t held = 12345;
        const vktl_status status = vktl_download_fd(handle.logger, 1, ends[1], c.offset, nullptr, nullptr, nullptr, &held);
        close(ends[1]);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(status, c.status) << vktl_strerror(status) << ": " << LastError(handle.logger);
        if (c.status == VKTL_OK) {
            EXPECT_EQ(held, kSize);
            if (c.kind != Kind::DevNull) {
                EXPECT_TRUE(got == want) << got.size() << " bytes read";
            }
        } else {
            EXPECT_EQ(held, c.offset);
            EXPECT_TRUE(got.empty());
        }
    }

    // The reader goes away after the first chunk: the next write fails, and
    // the process lives on. The pipe takes a page, so that the second chunk
    // cannot be in it before the reader has gone.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    std::thread reader([fd = ends[0]] {
        std::vector<std::uint8_t> buffer(kChunk);
        std::size_t got = 0;
        while (got < kChunk) {
            const ssize_t n = read(fd, buffer.data(), kChunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::uint64_t held = 0;
    EXPECT_EQ(vktl_download_fd(handle.logger, 1, ends[1], 0, nullptr, nullptr, nullptr, &held), VKTL_WRITE_FAILED);
    EXPECT_EQ(held, kChunk);
    close(ends[1]);
    reader.join();
}

class ClockedHandleTest : public vkt::test::ClockedLoggerTest {};

// A progress function that leaves by a C++ exception: the caller gets the
// exception, the target is closed, and the download no longer counts as
// running, so an erase is not refused afterwards.
TEST_F(ClockedHandleTest, AnExceptionThroughTheProgressFunctionLeavesNothingBehind) {
    Plug(0, VolumeOf({RecordingPlan::Single(1000000)}));
    Handle handle("Ezusb-0");
    ASSERT_EQ(handle.status, VKTL_OK);
    // Whether this process has `path` open.
    const auto isOpen = [](const fs::path& path) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == path) return true;
        }
        return false;
    };
    auto progress = [](void*, std::uint64_t held, std::uint64_t) -> int {
        if (held >= 2 * kChunk) throw std::runtime_error("left the download");
        return 0;
    };
    const fs::path target = work() / "thrown.bin";
    EXPECT_THROW(vktl_download(handle.logger, 1, target.c_str(), 0, progress, nullptr, nullptr, nullptr),
                 std::runtime_error);
    EXPECT_FALSE(isOpen(target)) << "the target is closed";
    EXPECT_TRUE(HoldsRecording(target, 1, 2 * kChunk));
    EXPECT_EQ(vktl_erase_all(handle.logger, 0), VKTL_OK) << LastError(handle.logger);
}


TEST_F(ClockedHandleTest, EraseWaitsForTheLoggerAndIsRefusedWhileADownloadRuns) {
    auto volume = VolumeOf({RecordingPlan::Single(1000000)});
    auto& logger = Plug(0, volume);
    logger.controller().SetEraseDuration(5000);
    Handle handle("Ezusb-0");
    ASSERT_EQ(handle.status, VKTL_OK);
    {
        // A download on another thread, held at its third chunk.
        ChunkWatch watch(logger.device(), volume->Recordings().at(0).firstSector);
        watch.HoldAt(3);
        std::thread downloader([&] {
            Handle other("Ezusb-0");
            vktl_download(other.logger, 1, (work() / "held.bin").c_str(), 0, nullptr, nullptr, nullptr, nullptr);
        });
        ASSERT_TRUE(watch.WaitUntilHeld());
        EXPECT_EQ(vktl_erase_all(handle.logger, 0), VKTL_IN_USE);
        EXPECT_EQ(VKT_DeleteAllFiles(), 1) << "the exports refuse it too";
        watch.Release();
        downloader.join();
    }
    const std::uint64_t start = Now();
    EXPECT_EQ(vktl_erase_all(handle.logger, 0), VKTL_OK) << LastError(handle.logger);
    EXPECT_GE(Now() - start, 5000u);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    std::size_t count = 9;
    ASSERT_EQ(vktl_recordings(handle.logger, nullptr, 0, &count, nullptr), VKTL_OK);
    EXPECT_EQ(count, 0u);

    // A wait shorter than the logger's work ends with its own status.
    EXPECT_EQ(vktl_erase_all(handle.logger, 3000), VKTL_TIMED_OUT);
}

// The start frames the logger has received.
int StartFrames(vkt::test::SimLogger& logger) {
    int n = 0;
    for (const auto& frame : logger.controller().Frames()) n += frame.size() > 3 && frame[3] == 0xA0;
    return n;
}

TEST_F(ClockedHandleTest, RecordingControlFollowsTheLoggersModelAndTheExportsKeepTheirOwn) {
    auto& logger = Plug(0);
    Handle handle("Ezusb-0");
    ASSERT_EQ(vktl_record_start(handle.logger), VKTL_OK);
    EXPECT_EQ(vktl_record_start(handle.logger), VKTL_DENIED);
    // The exports' model is this process's and has seen no start: theirs goes
    // out (and the handles see it as the logger's last start).
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(StartFrames(logger), 2);
    vktl_record_state state{};
    ASSERT_EQ(vktl_record_status(handle.logger, &state), VKTL_OK) << LastError(handle.logger);
    EXPECT_EQ(state.state, VKTL_WAITING_FOR_RECORD);
    EXPECT_EQ(state.recordNumber, 1u);
    EXPECT_EQ(vktl_record_trigger(handle.logger), VKTL_OK);
    RunUntil(Now() + 25000);
    ASSERT_EQ(vktl_record_status(handle.logger, &state), VKTL_OK);
    EXPECT_EQ(state.state, VKTL_RECORDING);
    EXPECT_EQ(state.triggerCount, 1u);
    unsigned char address = 0;
    ASSERT_EQ(vktl_usb_address(handle.logger, &address), VKTL_OK);
    EXPECT_EQ(address, 0x12);
}

// A start, a stop 30 s later (lag 10) and the next start, through handles:
// the states and refusals at each moment, with the reason that the library
// gives for each refusal. A second handle (as in another program) sees the
// same model: it lives with the logger, not with the handle or the process.
TEST_F(ClockedHandleTest, TheLoggersModelRefusesWithItsReasonsAtTheWatchersMoments) {
    auto& logger = Plug(0);
    Handle handle("Ezusb-0"), other("Ezusb-0");
    const auto state = [] { return vkt::SharedRecordView("Ezusb-0").state; };
    const auto refused = [](vktl_logger* h, vktl_status (*call)(vktl_logger*)) {
        return call(h) == VKTL_DENIED ? LastError(h) : std::string("not refused");
    };
    EXPECT_EQ(state(), VKTL_STOPPED);
    const std::uint64_t start = Now();
    ASSERT_EQ(vktl_record_start(handle.logger), VKTL_OK) << LastError(handle.logger);
    RunUntil(start + 5500);
    EXPECT_EQ(refused(other.logger, vktl_record_start),
              "start refused: a recording started 5 s ago is waiting for record (20 s)");
    EXPECT_EQ(refused(other.logger, vktl_record_stop),
              "stop refused: a recording started 5 s ago is waiting for record (20 s); a stop is permitted in 15 s");
    vktl_record_state status{};
    ASSERT_EQ(vktl_record_status(other.logger, &status), VKTL_OK) << LastError(other.logger);
    EXPECT_EQ(status.state, VKTL_WAITING_FOR_RECORD);
    RunUntil(start + 19500);
    EXPECT_EQ(state(), VKTL_WAITING_FOR_RECORD);
    RunUntil(start + 20500);
    EXPECT_EQ(state(), VKTL_RECORDING);
    EXPECT_EQ(refused(other.logger, vktl_record_start), "start refused: a recording started 20 s ago is running");

    RunUntil(start + 30250);
    const std::uint64_t stop = Now();
    ASSERT_EQ(vktl_record_stop(other.logger), VKTL_OK) << LastError(other.logger);
    EXPECT_FALSE(logger.controller().Recording());
    std::vector<int> states;
    for (int s = 0; s <= 11; ++s) {
        RunUntil(stop + s * 1000u + 500);
        states.push_back(state());
        if (s == 3) {
            EXPECT_EQ(refused(handle.logger, vktl_record_start),
                      "start refused: a stop was sent 3 s ago and its lag of 10 s runs down; a start is permitted in 8 s");
            EXPECT_EQ(refused(handle.logger, vktl_record_stop),
                      "stop refused: a stop was sent 3 s ago and no recording has started since");
        }
        if (s == 10) {
            EXPECT_EQ(refused(handle.logger, vktl_record_start),
                      "start refused: a stop was sent 10 s ago and its lag of 10 s runs down; a start is permitted in 1 s");
        }
    }
    EXPECT_EQ(states, (std::vector<int>{1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0}));
    EXPECT_EQ(refused(handle.logger, vktl_record_stop),
              "stop refused: a stop was sent 11 s ago and no recording has started since");
    EXPECT_EQ(vktl_record_start(handle.logger), VKTL_OK) << LastError(handle.logger);
    EXPECT_EQ(logger.controller().RecordNumber(), 2);
    EXPECT_EQ(StartFrames(logger), 2);
    EXPECT_EQ(state(), VKTL_WAITING_FOR_RECORD);
    // The exports' own model saw none of this.
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
}

// The state file of a logger that is missing, damaged or implausible reads
// as Fresh: a stop is permitted then, and its moment makes a good file again.
TEST_F(ClockedHandleTest, AMissingOrDamagedStateFileReadsAsFresh) {
    Plug(0);
    Handle handle("Ezusb-0");
    RunUntil(60'000);
    ASSERT_EQ(vktl_record_start(handle.logger), VKTL_OK);
    std::string path;
    ASSERT_TRUE(vkt::SharedStateFile("Ezusb-0", &path));
    EXPECT_EQ(fs::path(path).parent_path(), root() / "vkt-locks");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(good.size(), vkt::kStateFileSize);
    const auto encoded = [](const vkt::RecordMoments& moments, std::uint64_t boot) {
        std::string text(vkt::kStateFileSize, '\0');
        vkt::EncodeRecordMoments(moments, boot, reinterpret_cast<std::uint8_t*>(text.data()));
        return text;
    };
    vkt::RecordMoments recent;
    recent.started = true;
    recent.startMs = Now() - 1000;
    ASSERT_EQ(encoded(recent, vkt::platform::BootIdentity()).size(), good.size());
    ASSERT_EQ(vkt::SharedRecordView("Ezusb-0").phase, vkt::RecordPhase::kWaitingForRecord);

    const auto write = [&](const std::string& bytes) {
        fs::remove_all(path);
        std::ofstream(path, std::ios::binary) << bytes;
    };
    struct Case {
        std::string what;
        std::function<void()> damage;
    };
    std::vector<Case> cases = {
        {"missing", [&] { fs::remove(path); }},
        {"empty", [&] { write(""); }},
        {"cut short", [&] { write(good.substr(0, good.size() - 1)); }},
        {"too long", [&] { write(good + '\0'); }},
        {"another boot's", [&] { write(encoded(recent, vkt::platform::BootIdentity() + 1)); }},
        {"a start still to come", [&] {
             vkt::RecordMoments later = recent;
             later.startMs = Now() + 1000;
             write(encoded(later, vkt::platform::BootIdentity()));
         }},
        {"a folder", [&] {
             fs::remove(path);
             fs::create_directory(path);
         }},
        {"a FIFO", [&] {
             fs::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
        {"a link to a good file", [&] {
             write(good);
             fs::rename(path, path + ".good");
             fs::create_symlink(path + ".good", path);
         }},
    };
    for (std::size_t at = 0; at < good.size(); ++at) {
        cases.push_back({"byte " + std::to_string(at) + " changed", [&, at] {
                             std::string bytes = good;
                             bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
                             write(bytes);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(good);
        ASSERT_EQ(vkt::SharedRecordView("Ezusb-0").phase, vkt::RecordPhase::kWaitingForRecord);
        c.damage();
        EXPECT_EQ(vkt::SharedRecordView("Ezusb-0").phase, vkt::RecordPhase::kFresh);
        fs::remove_all(path);
        fs::remove(path + ".good");
    }
    write(good.substr(0, 20));
    EXPECT_EQ(vktl_record_stop(handle.logger), VKTL_OK) << LastError(handle.logger);
    EXPECT_EQ(vkt::SharedRecordView("Ezusb-0").phase, vkt::RecordPhase::kStopping);
}

TEST_F(ClockedHandleTest, OpenWaitFindsALoggerPluggedInMeanwhileOrGivesUp) {
    vktl_logger* logger = nullptr;
    const std::uint64_t start = Now();
    EXPECT_EQ(vktl_open_wait("Ezusb-1", 3000, &logger), VKTL_NOT_FOUND);
    EXPECT_GE(Now() - start, 3000u);
    Plug(1);
    EXPECT_EQ(vktl_open_wait("Ezusb-1", 3000, &logger), VKTL_OK);
    vktl_close(logger);
}

// Starts asked for at once through handles of their own (as by several
// programs): the model is tested and changed while the device is held, so
// one start goes out and every other one is refused.
TEST_F(HandleTest, OfStartsAskedForAtOnceOneIsSent) {
    auto& logger = Plug(0);
    constexpr int kStarters = 8;
    std::vector<Handle*> handles;
    for (int i = 0; i < kStarters; ++i) handles.push_back(new Handle("Ezusb-0"));
    std::atomic<int> ready{0};
    std::vector<vktl_status> results(kStarters, VKTL_NO_MEMORY);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
        starters.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kStarters) std::this_thread::yield();
            results[static_cast<std::size_t>(i)] = vktl_record_start(handles[static_cast<std::size_t>(i)]->logger);
        });
    }
    for (auto& starter : starters) starter.join();
    for (Handle* handle : handles) delete handle;
    EXPECT_EQ(std::count(results.begin(), results.end(), VKTL_OK), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), VKTL_DENIED), kStarters - 1);
    EXPECT_EQ(StartFrames(logger), 1);
}

TEST_F(HandleTest, TheFixedTargetIsTheOneOfTheExportsWithItsFolderMade) {
    setenv("HOME", root().c_str(), 1);
    char path[512];
    ASSERT_EQ(vktl_fixed_target(path, sizeof path), VKTL_OK);
    EXPECT_EQ(std::string(path), (root() / "QuendixDownload" / "VKT.QZx").string());
    EXPECT_TRUE(fs::is_directory(root() / "QuendixDownload"));
    EXPECT_EQ(vktl_fixed_target(path, std::strlen(path)), VKTL_BAD_ARGUMENT);
    // The exports' fixed target is the same file.
    Plug(0, VolumeOf({RecordingPlan::Single(3000)}));
    ASSERT_EQ(VKT_DownloadStart2(1), 0);
    for (int i = 0; i < 200 && !(fs::exists(path) && fs::file_size(path) == 3000 && VKT_DownloadGetProgress() == -1);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(HoldsRecording(path, 1, 3000));
}

TEST(HandleTexts, EveryStatusHasItsOwnText) {
    std::vector<std::string> texts;
    for (int s = VKTL_OK; s <= VKTL_RESTARTED; ++s) {
        const std::string text = vktl_strerror(static_cast<vktl_status>(s));
        EXPECT_NE(text, "unknown status") << s;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
        texts.push_back(text);
    }
    char version[8], date[12];
    ASSERT_EQ(vktl_version(version, sizeof version, date, sizeof date), VKTL_OK);
    EXPECT_STREQ(version, "1.15");
    EXPECT_STREQ(date, "11.09.2009");
    EXPECT_EQ(vktl_version(version, 4, nullptr, 0), VKTL_BAD_ARGUMENT);
}

}  // namespace
