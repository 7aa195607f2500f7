// The library's exports against both kinds of device object: the emulator's
// socket and the same emulated logger served as a USB device through
// umockdev (libusb and usbfs, as on a PC with the logger plugged in). One
// fixture, parameterised by the kind; the USB side's own matters (kernel
// driver, the list of pairs, permissions) follow it.
//
// The testbed redirects /sys and /dev for the whole process, so these tests
// live in an executable of their own, linked with umockdev's preload.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VKT_API.h"
#include "vktl.h"
#include "manual_clock.h"
#include "recording_file.h"
#include "platform/devices/device_backend.h"
#include "platform/platform.h"
#include "sim_logger.h"
#include "tools.h"
#include "usb_logger.h"
#include "volumes/fat32_volume.h"
#include "volumes/image_volume.h"
#include "bulk_only_wire.h"

namespace {

using vkt::sim::TraceEntry;
using vkt::test::UsbLogger;
using vkt::test::UsbLoggerOptions;
using vkt::test::UsbTestbed;
using Bytes = std::vector<std::uint8_t>;
using vkt::test::Read10Wrapper;
using vkt::test::TransferStatusName;

enum class Kind { Socket, Usb };

std::string KindName(const testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::Socket ? "Socket" : "Usb";
}

Bytes Counting(std::size_t n, std::uint8_t seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 9));
    return bytes;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Operation codes of the command wrappers in a trace.
std::vector<std::uint8_t> Opcodes(const std::vector<TraceEntry>& trace) { return vkt::test::CommandOpcodes(trace); }

class UsbFixture : public vkt::test::LoggerTest {
protected:
    void SetUp() override {
        // Every variable a case sets is in the environment before the
        // testbed's thread starts, which reads the environment (glib's
        // getenv) at any time: a setenv that adds a variable moves the
        // environment's array and may pull it from under that thread. The
        // cases then only change values (or unset and set one again in its
        // place). Empty VKT_DEVICES and VKT_DEVICE_REPORT count as unset.
        LoggerTest::SetUp();
        setenv("VKT_USB_DEVICES", "1d6b:0104", 1);
        setenv("VKT_DEVICES", "", 1);
        setenv("VKT_DEVICE_REPORT", "", 1);
        setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        // The testbed before the library's first open (libusb sees the devices
        // of the testbed only when it starts after it).
        testbed_ = std::make_unique<UsbTestbed>();
    }
    void TearDown() override {
        if (usb_) {
            std::string mistakes;
            for (const auto& m : usb_->HostMistakes()) mistakes += "\n  " + m;
            EXPECT_TRUE(usb_->HostMistakes().empty()) << "usbfs misuse:" << mistakes;
            if (!hostErrorsExpected_) {
                EXPECT_EQ(usb_->device().HostProtocolErrors(), 0) << "the host broke the Bulk-Only protocol";
            }
        }
        usb_.reset();
        LoggerTest::TearDown();
        testbed_.reset();
    }

    UsbLogger& PlugUsb(std::shared_ptr<vkt::sim::Volume> volume = nullptr, UsbLoggerOptions options = {}) {
        if (!volume) volume = std::make_shared<vkt::sim::ZeroVolume>(131072);
        usb_ = std::make_unique<UsbLogger>(*testbed_, std::move(volume), options);
        return *usb_;
    }

    std::unique_ptr<UsbTestbed> testbed_;
    std::unique_ptr<UsbLogger> usb_;
    bool hostErrorsExpected_ = false;
};

class DeviceKindTest : public UsbFixture, public testing::WithParamInterface<Kind> {
protected:
    // Plugs the emulated logger in as the kind under test.
    void PlugLogger(std::shared_ptr<vkt::sim::Volume> volume = nullptr) {
        if (GetParam() == Kind::Socket) {
            auto& logger = Plug(0, std::move(volume));
            device_ = &logger.device();
            controller_ = &logger.controller();
        } else {
            auto& logger = PlugUsb(std::move(volume));
            device_ = &logger.device();
            controller_ = &logger.controller();
            // Only the USB device: no socket of the emulator anywhere.
            setenv("VKT_DEVICES", "usb", 1);
        }
    }
    void ExpectHostErrors() {
        hostErrorsExpected_ = true;
        if (!loggers_.empty()) loggers_.back()->ExpectHostProtocolErrors("on purpose");
    }

    // A volume made by mkfs.fat with two recordings copied on by mcopy.
    std::shared_ptr<vkt::sim::Volume> McopyVolume(std::vector<Bytes>* contents) {
        const std::string mkfs = vkt::test::FindTool("mkfs.fat"), mcopy = vkt::test::FindTool("mcopy");
        if (mkfs.empty() || mcopy.empty()) return nullptr;
        const std::string image = work() / "logger.img";
        {
            // An MBR with one FAT32 partition from sector 2048, as the logger's.
            constexpr std::uint32_t kSectors = 131072, kStart = 2048;
            std::ofstream out(image, std::ios::binary);
            Bytes mbr(512, 0);
            mbr[0x1BE + 4] = 0x0C;
            for (int i = 0; i < 4; ++i) {
                mbr[0x1BE + 8 + i] = static_cast<std::uint8_t>(kStart >> (8 * i));
                mbr[0x1BE + 12 + i] = static_cast<std::uint8_t>((kSectors - kStart) >> (8 * i));
            }
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            out.write(reinterpret_cast<const char*>(mbr.data()), 512);
            out.seekp(kSectors * 512 - 1);
            out.put('\0');
        }
        std::string output;
        if (vkt::test::Run(mkfs + " -F 32 --offset 2048 -h 2048 -s 1 -n LABEL " + image, &output) != 0) return nullptr;
        *contents = {Counting(3000, 2), Counting(200000, 3)};
        std::string copy = mcopy + " -m -i " + image + "@@1M";
        const char* names[] = {"LOGGER.CFG", "EVENTS.LOG", "RC000010.VKT", "RC000020.VKT"};
        const Bytes files[] = {Counting(40, 1), {}, (*contents)[0], (*contents)[1]};
        for (int i = 0; i < 4; ++i) {
            WriteFile(work() / names[i], files[i]);
            copy += " " + (work() / names[i]).string();
        }
        if (vkt::test::Run(copy + " ::", &output) != 0) return nullptr;
        return vkt::sim::ImageVolume::Open(image, vkt::sim::ImageVolume::Mode::ReadOnly, &output);
    }

    // Runs a download of recording `index` into `path` to the end of the
    // worker, on the manual clock `clock` (installed before the logger).
    static void Download(vkt::test::ManualClock& clock, int index, const std::string& path) {
        ASSERT_EQ(VKT_DownloadStart(index, path.c_str()), 0);
        // Time moves only while the worker sleeps or once it has ended.
        for (int i = 0; i < 1000 && clock.RunningThreads() > 0; ++i) vkt::platform::SleepMilliseconds(1000);
        ASSERT_EQ(clock.RunningThreads(), 0);
    }

    vkt::sim::LoggerDevice* device_ = nullptr;
    vkt::sim::LoggerController* controller_ = nullptr;
};

TEST_P(DeviceKindTest, PlugCheckAndRecordingCommands) {
    char plugged = 0;
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 0);
    PlugLogger();
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 1);
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(VKT_RecordTrigger(), 0);
    // the start and trigger frames reached the logger's controller in order
    std::vector<std::uint8_t> commands;
    for (const auto& frame : controller_->Frames()) commands.push_back(frame.at(3));
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{0xA0, 0xA2}));
    EXPECT_EQ(controller_->IgnoredFrames(), 0);
    unsigned char address = 0;
    ASSERT_EQ(VKT_RecordGetUSBAdr(&address), 0);
    EXPECT_EQ(address, 0x12);
}

TEST_P(DeviceKindTest, StatusOnTheManualClock) {
    PlugLogger();
    vkt::test::ManualClock::Install();
    controller_->SetTriggerCount(7);
    controller_->SetRecordNumber(3);
    unsigned char state = 9;
    unsigned short triggers = 0, record = 0;
    ASSERT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(triggers, 7);
    EXPECT_EQ(record, 3);
}

TEST_P(DeviceKindTest, CountListAndByteExactDownload) {
    std::vector<Bytes> contents;
    auto volume = McopyVolume(&contents);
    if (!volume) GTEST_SKIP() << "mkfs.fat or mcopy missing";
    vkt::test::ManualClock& clock = vkt::test::ManualClock::Install();
    PlugLogger(volume);
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    ASSERT_EQ(count, 2);
    FileInfoRow rows[2] = {};
    ASSERT_EQ(VKT_GetFileInfo(rows, 2), 0);
    EXPECT_STREQ(rows[0].name, "RC000010VKT");
    EXPECT_STREQ(rows[1].name, "RC000020VKT");
    EXPECT_EQ(std::string(rows[1].size), "200000");
    const std::string target = work() / "two.bin";
    Download(clock, 2, target);
    EXPECT_EQ(VKT_DownloadGetProgress(), -1);
    EXPECT_EQ(ReadFile(target), contents[1]);
}

TEST_P(DeviceKindTest, DeleteAllPollsUntilTheLoggerIsDone) {
    PlugLogger();
    controller_->SetEraseDuration(5000);
    vkt::test::ManualClock& clock = vkt::test::ManualClock::Install();
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    vkt::platform::SleepMilliseconds(3000);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    vkt::platform::SleepMilliseconds(10000);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    EXPECT_GE(clock.NowMilliseconds(), 13000u);
}

TEST_P(DeviceKindTest, UnplugInTheMiddleOfADownloadEndsItWithAnError) {
    constexpr std::uint64_t kSize = 1000000;  // 18 chunks
    vkt::test::ManualClock& clock = vkt::test::ManualClock::Install();
    PlugLogger(std::make_shared<vkt::sim::Fat32Volume>(vkt::sim::Fat32Options{},
                                                       std::vector{vkt::sim::RecordingPlan::Single(kSize)}));
    VKT_LogDLL(1);
    // The plug is pulled as the third chunk's READ(10) of 110 sectors arrives.
    std::atomic<int> chunks{0};
    device_->SetCommandHook([this, &chunks](const std::uint8_t* cbw) {
        if (cbw[15] == 0x28 && cbw[15 + 7] == 0 && cbw[15 + 8] == 110 && ++chunks == 3) device_->Unplug();
    });
    const std::string target = work() / "cut.bin";
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    bool ended = false;
    for (int waited = 0; waited < 10000 && !ended; waited += 10) {
        usleep(10000);
        ended = ReadLog().find("Error  DownloadThreadProc: read of sector") != std::string::npos;
    }
    ASSERT_TRUE(ended) << "the download did not end within 10 s:\n" << ReadLog();
    for (int i = 0; i < 100 && clock.RunningThreads() > 0; ++i) vkt::platform::SleepMilliseconds(1000);
    EXPECT_EQ(clock.RunningThreads(), 0);
    device_->SetCommandHook(nullptr);
    EXPECT_LT(std::filesystem::file_size(target), kSize);
    char plugged = 1;
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 0);
}

// One process, two channels on the one logger: the recording list read again
// and again while the download's worker reads its chunks. On USB each
// channel has an open file of its own, and each claims the interface only
// for its commands.
TEST_P(DeviceKindTest, ListingWhileDownloading) {
    constexpr std::uint64_t kSize = 2u << 20;  // 38 chunks
    PlugLogger(std::make_shared<vkt::sim::Fat32Volume>(
        vkt::sim::Fat32Options{},
        std::vector{vkt::sim::RecordingPlan::Single(kSize), vkt::sim::RecordingPlan::Single(1000)}));
    const std::string target = work() / "download.bin";
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    int listings = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto copied = [&target] {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(target, error);
        return error ? 0 : size;
    };
    while (copied() < kSize) {
        int count = 0;
        ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
        ASSERT_EQ(count, 2);
        ++listings;
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the download did not end";
    }
    // The worker closes the file after its last chunk; it reads no more.
    for (int i = 0; i < 3000 && VKT_DownloadGetProgress() != -1; ++i) usleep(10000);
    EXPECT_GE(listings, 1);
    EXPECT_TRUE(vkt::test::HoldsRecording(target, 1, kSize));
}

TEST_P(DeviceKindTest, StalledDataPhaseIsResetSensedAndRetried) {
    PlugLogger(std::make_shared<vkt::test::PatternVolume>(131072));
    vkt::DeviceChannel channel;
    ASSERT_TRUE(channel.Open());
    device_->ClearTrace();
    device_->Faults().StallReadData(1);
    Bytes sectors(8 * 512);
    ASSERT_TRUE(channel.ReadSectors(0, 16, 8, sectors.data()));
    for (std::size_t i = 0; i < sectors.size(); ++i)
        ASSERT_EQ(sectors[i], vkt::test::PatternVolume::ByteAt(16 * 512 + i)) << i;
    const auto trace = device_->Trace();
    bool reset = false;
    for (const auto& e : trace) reset = reset || (e.code == vkt::sim::kIoctlResetPipe && e.pipe == 1);
    EXPECT_TRUE(reset);
    // READ CAPACITY, the stalled READ(10), REQUEST SENSE, READ(10) again
    EXPECT_EQ(Opcodes(trace), (std::vector<std::uint8_t>{0x25, 0x28, 0x03, 0x28}));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DeviceKindTest, testing::Values(Kind::Socket, Kind::Usb), KindName);

// ---- The USB side's own matters ------------------------------------------------

using UsbDeviceTest = UsbFixture;

TEST_F(UsbDeviceTest, KernelDriverIsDetachedOnceAndGivenBack) {
    UsbLogger& usb = PlugUsb();
    ASSERT_TRUE(usb.KernelDriverBound());
    char plugged = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
        ASSERT_EQ(plugged, 1);
    }
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_FALSE(usb.KernelDriverBound());
    EXPECT_EQ(usb.Detaches(), 1);
    EXPECT_EQ(usb.Attaches(), 0);
    // Between commands nobody holds the interface.
    EXPECT_FALSE(usb.ClaimedNow());
    vkt::platform::devices::GiveBackKernelDrivers();
    EXPECT_TRUE(usb.KernelDriverBound());
    EXPECT_EQ(usb.Attaches(), 1);
}

TEST_F(UsbDeviceTest, AnUnlistedPairIsNeverTouched) {
    // No configuration file either.
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    UsbLogger& usb = PlugUsb();
    for (const char* listed : {"dead:beef", "", "1d6b:0105, 1d6c:0104"}) {
        SCOPED_TRACE(listed);
        setenv("VKT_USB_DEVICES", listed, 1);
        char plugged = 1;
        ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
        EXPECT_EQ(plugged, 0);
        EXPECT_EQ(usb.Calls(), 0);
        EXPECT_TRUE(usb.KernelDriverBound());
    }
}

TEST_F(UsbDeviceTest, AListedDeviceWithoutBulkOnlyIsPassedOver) {
    UsbLoggerOptions stick;
    stick.interfaceProtocol = 0x62;  // the USB Attached SCSI protocol: not the logger's
    UsbLogger& usb = PlugUsb(nullptr, stick);
    char plugged = 1;
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 0);
    EXPECT_EQ(usb.Calls(), 0);
    EXPECT_TRUE(usb.KernelDriverBound());
}

TEST_F(UsbDeviceTest, PairsComeFromTheConfigurationFile) {
    unsetenv("VKT_USB_DEVICES");
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    std::filesystem::create_directories(root() / "config" / "vkt-api");
    std::ofstream(root() / "config" / "vkt-api" / "usb-devices") << "# the logger on my desk\n1D6B:0104  # (ours)\n";
    PlugUsb();
    char plugged = 0;
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 1);
}

// The list is read as written by hand: "0x" before the digits and a byte
// order mark are taken; an entry that is no pair, and a pairs file that is
// no small regular file (a FIFO, a folder, megabytes), are named in the log
// instead of passed over without a word, and none of them holds the caller.
TEST_F(UsbDeviceTest, ThePairsListIsReadWithinLimitsAndWhatItPassesOverIsNamed) {
    namespace fs = std::filesystem;
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    const fs::path file = root() / "config" / "vkt-api" / "usb-devices";
    fs::create_directories(file.parent_path());
    PlugUsb();
    VKT_LogDLL(1);
    enum class Source { kVariable, kText, kFifo, kFolder };
    struct Case {
        const char* what;
        Source kind;
        std::string listed;
        char plugged;
        const char* logged;  // a line the log must hold, or null
    };
    const Case cases[] = {
        {"0x before the digits", Source::kVariable, "0x1d6b:0X0104", 1, nullptr},
        {"a mistyped entry beside a good one", Source::kVariable, "1d6b-0104, 1d6b:0104", 1,
         "Error  OpenDevice: usb: ignored \"1d6b-0104\" in VKT_USB_DEVICES: not a vendor:product pair (vvvv:pppp)\n"},
        {"a byte order mark", Source::kText, "\xEF\xBB\xBF" "1d6b:0104\n", 1, nullptr},
        {"a mistyped line", Source::kText, "1d6b:0104:7\n", 0, "usb: ignored \"1d6b:0104:7\" in "},
        {"a file beyond the limit", Source::kText, std::string(200 * 1024, ' ') + "\n1d6b:0104\n", 0,
         "usb-devices is larger than 64 KiB: not read\n"},
        {"a FIFO without a writer", Source::kFifo, "", 0, "usb-devices is not a regular file: not read\n"},
        {"a folder", Source::kFolder, "", 0, "usb-devices is not a regular file: not read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(file, ignored);
        unsetenv("VKT_USB_DEVICES");
        switch (c.kind) {
            case Source::kVariable: setenv("VKT_USB_DEVICES", c.listed.c_str(), 1); break;
            case Source::kText: std::ofstream(file, std::ios::binary) << c.listed; break;
            case Source::kFifo: ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); break;
            case Source::kFolder: fs::create_directory(file); break;
        }
        char plugged = 7;
        ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
        EXPECT_EQ(plugged, c.plugged);
        if (c.logged != nullptr) {
            EXPECT_NE(ReadLog().find(c.logged), std::string::npos) << ReadLog();
        }
    }
}

TEST_F(UsbDeviceTest, TheSocketWinsOverTheUsbLoggerOfTheSameNumber) {
    auto& sim = Plug(0);
    UsbLogger& usb = PlugUsb();
    vkt::DeviceChannel channel;
    ASSERT_TRUE(channel.Open());
    EXPECT_EQ(usb.Calls(), 0);
    EXPECT_FALSE(sim.device().Trace().empty());
    setenv("VKT_DEVICES", "usb", 1);
    ASSERT_TRUE(channel.Open());
    EXPECT_GT(usb.Calls(), 0);
}

// The handles name a USB logger by its place on the bus, beside the
// emulator's socket of the same number, and reach both at once.
TEST_F(UsbDeviceTest, HandlesNameTheUsbLoggerByItsPlaceAndReachBothKindsAtOnce) {
    auto volume = std::make_shared<vkt::sim::Fat32Volume>(
        vkt::sim::Fat32Options{}, std::vector<vkt::sim::RecordingPlan>{vkt::sim::RecordingPlan::Single(700000)});
    Plug(0, volume);
    UsbLoggerOptions place;
    place.bus = 3;
    place.port = 4;
    PlugUsb(volume, place);
    std::vector<vktl_device_info> devices(4);
    ASSERT_EQ(vktl_list_devices(devices.data(), 4), 2);
    EXPECT_EQ(std::string(devices[0].name) + " " + devices[0].kind, "Ezusb-0 socket");
    EXPECT_EQ(std::string(devices[1].name) + " " + devices[1].kind, "usb-3-4 usb");

    std::vector<vktl_status> results(2, VKTL_NO_MEMORY);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            vktl_logger* logger = nullptr;
            if (vktl_open(devices[i].name, &logger) != VKTL_OK) return;
            results[i] = vktl_download(logger, 1, (work() / devices[i].name).c_str(), 0, nullptr, nullptr, nullptr,
                                       nullptr);
            vktl_close(logger);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], VKTL_OK) << devices[i].name;
        EXPECT_TRUE(vkt::test::HoldsRecording(work() / devices[i].name, 1, 700000)) << devices[i].name;
    }
    vktl_logger* logger = nullptr;
    EXPECT_EQ(vktl_open("usb-3-5", &logger), VKTL_NOT_FOUND);
}

// ---- Transfers with a deadline and a cancel ---------------------------------

using vkt::platform::TransferStatus;

// One READ(10) of sector `lba` through the platform's transfers, each with
// `deadline`: the wrapper, the sector, the status wrapper. Empty when a
// transfer did not end done.
Bytes ReadOneSector(vkt::platform::DeviceHandle handle, std::uint32_t lba, std::uint32_t tag) {
    namespace platform = vkt::platform;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::uint32_t out = 0, in = 1;
    Bytes cbw = Read10Wrapper(lba, tag), sector(512), csw(13);
    const auto sent = platform::DeviceTransfer(handle, vkt::platform::kIoctlBulkTransfer, &out, 4, cbw.data(),
                                               static_cast<std::uint32_t>(cbw.size()), deadline, nullptr);
    if (sent.status != TransferStatus::kDone || sent.bytes != 31) return {};
    const auto data = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, sector.data(), 512,
                                               deadline, nullptr);
    if (data.status != TransferStatus::kDone || data.bytes != 512) return {};
    const auto status = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, csw.data(), 13,
                                                 deadline, nullptr);
    if (status.status != TransferStatus::kDone || status.bytes != 13 || std::memcmp(csw.data(), "USBS", 4) != 0 ||
        std::memcmp(csw.data() + 4, &tag, 4) != 0 || csw[12] != 0)
        return {};
    return sector;
}

Bytes PatternSector(std::uint32_t lba, std::uint32_t sectors = 1) {
    Bytes bytes(512 * sectors);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = vkt::test::PatternVolume::ByteAt(lba * 512ull + i);
    return bytes;
}

// A transfer ends by itself: done with its bytes, at its deadline while the
// device holds it, at a cancel set from another thread or before, or when
// the device goes; a held transfer is discarded before the call returns, and
// the next command on the same handle (and in the same interface claim)
// gets its own answer. The first transfer of each case is a command
// wrapper, which the device never sees while it is held.
TEST_F(UsbDeviceTest, TransfersEndAtTheirDeadlineCancelOrTheDevicesGoing) {
    namespace platform = vkt::platform;
    using Clock = std::chrono::steady_clock;
    enum class During { kNothing, kCancel, kUnplug };
    struct Case {
        const char* what;
        bool hold;
        bool cancelFirst;  // the cancel is set before the transfer starts
        bool submitFirst;  // ... after SubmitTransfer, before CollectTransfer
        During during;     // from another thread once the device holds the transfer
        std::chrono::milliseconds deadline;
        TransferStatus expected;
    };
    constexpr auto kLong = std::chrono::milliseconds(60000);
    const Case cases[] = {
        {"done", false, false, false, During::kNothing, kLong, TransferStatus::kDone},
        {"the deadline passes while held", true, false, false, During::kNothing, std::chrono::milliseconds(300),
         TransferStatus::kTimedOut},
        {"a cancel while held", true, false, false, During::kCancel, kLong, TransferStatus::kCancelled},
        {"a cancel set before", true, true, false, During::kNothing, kLong, TransferStatus::kCancelled},
        {"a cancel set between submit and collect", true, false, true, During::kNothing, kLong,
         TransferStatus::kCancelled},
        // Last: the testbed's device comes back at its place only while
        // libusb has not seen it go.
        {"the device goes while held", true, false, false, During::kUnplug, kLong, TransferStatus::kDeviceGone},
    };
    setenv("VKT_DEVICES", "usb", 1);
    std::uint32_t tag = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbLogger& usb = PlugUsb(std::make_shared<vkt::test::PatternVolume>(131072));
        const platform::DeviceHandle handle = platform::OpenDevice(platform::DeviceObjectPath("usb-1-2").c_str());
        ASSERT_NE(handle, platform::kInvalidDevice);
        platform::AcquireDevice(handle);
        platform::TransferCancel cancel;
        usb.HoldUrbs(c.hold ? 1 : 0);
        if (c.cancelFirst) cancel.Set();
        const int callsBefore = usb.Calls();

        std::atomic<bool> finished{false};
        std::atomic<Clock::rep> actedAt{0};
        std::thread actor([&] {
            if (c.during == During::kNothing) return;
            while (usb.HeldNow() == 0 && !finished.load()) usleep(1000);
            if (finished.load()) return;
            actedAt.store(Clock::now().time_since_epoch().count());
            if (c.during == During::kCancel) cancel.Set();
            if (c.during == During::kUnplug) usb.Unplug();
        });
        const std::uint32_t out = 0;
        Bytes cbw = Read10Wrapper(7, ++tag);
        const auto start = Clock::now();
        const auto deadline = start + c.deadline;
        platform::TransferResult result;
        if (c.submitFirst) {
            platform::PendingTransfer* pending = platform::SubmitTransfer(
                handle, platform::kIoctlBulkTransfer, &out, 4, cbw.data(), 31, &result);
            ASSERT_NE(pending, nullptr);
            cancel.Set();
            result = platform::CollectTransfer(handle, pending, deadline, &cancel);
        } else {
            result = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &out, 4, cbw.data(), 31,
                                              deadline, &cancel);
        }
        const auto end = Clock::now();
        finished.store(true);
        actor.join();

        EXPECT_EQ(TransferStatusName(result.status), std::string(TransferStatusName(c.expected)));
        EXPECT_EQ(result.bytes, c.expected == TransferStatus::kDone ? 31u : 0u);
        EXPECT_EQ(usb.HeldNow(), 0) << "a transfer was left behind";
        if (c.expected == TransferStatus::kTimedOut) {
            EXPECT_GE(end - start, c.deadline);
            EXPECT_LT(end - start, c.deadline + std::chrono::seconds(5));
        }
        if (c.during != During::kNothing) {
            ASSERT_NE(actedAt.load(), 0) << "the device never held the transfer";
            const Clock::time_point acted{Clock::duration(actedAt.load())};
            EXPECT_LT(end - acted, std::chrono::seconds(2));
        }
        if (c.cancelFirst) {
            EXPECT_EQ(usb.Calls(), callsBefore) << "a transfer with its cancel set reached the device";
            EXPECT_LT(end - start, std::chrono::seconds(2));
        }
        if (c.submitFirst || c.expected == TransferStatus::kTimedOut || c.during == During::kCancel) {
            EXPECT_EQ(usb.Discards(), 1);
        }
        usb.HoldUrbs(0);

        // The next command on the same handle, in the same claim.
        if (c.expected == TransferStatus::kDeviceGone) {
            Bytes sector(512);
            const std::uint32_t in = 1;
            const TransferStatus next = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4,
                                                                 sector.data(), 512, Clock::now() + kLong, nullptr)
                                            .status;
            EXPECT_EQ(TransferStatusName(next), std::string("device gone"));
        } else {
            const std::uint32_t lba = 40 + tag;
            EXPECT_EQ(ReadOneSector(handle, lba, ++tag), PatternSector(lba));
        }
        platform::ReleaseDevice(handle);
        platform::CloseDevice(handle);
        EXPECT_FALSE(usb.ClaimedNow());
        usb_.reset();
    }
}

// A data phase that the device left after its first packet, ended by the
// deadline or by a cancel: the bytes that moved are counted and kept, and
// the rest of the data phase read afterwards completes the sectors exact.
TEST_F(UsbDeviceTest, ATransferEndedEarlyCountsTheBytesThatMoved) {
    namespace platform = vkt::platform;
    using Clock = std::chrono::steady_clock;
    setenv("VKT_DEVICES", "usb", 1);
    UsbLogger& usb = PlugUsb(std::make_shared<vkt::test::PatternVolume>(131072));
    const platform::DeviceHandle handle = platform::OpenDevice(platform::DeviceObjectPath("usb-1-2").c_str());
    ASSERT_NE(handle, platform::kInvalidDevice);
    const std::uint32_t out = 0, in = 1;
    std::uint32_t tag = 20;
    for (const bool byCancel : {false, true}) {
        SCOPED_TRACE(byCancel ? "cancelled" : "timed out");
        platform::AcquireDevice(handle);
        const std::uint32_t lba = byCancel ? 300 : 200;
        Bytes cbw = Read10Wrapper(lba, ++tag, 8), data(4096), csw(13);
        ASSERT_EQ(platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &out, 4, cbw.data(), 31,
                                           platform::kNoDeadline, nullptr)
                      .bytes,
                  31u);
        usb.HoldUrbs(1, 512);
        platform::TransferCancel cancel;
        std::thread canceller([&] {
            if (!byCancel) return;
            for (int i = 0; i < 10000 && usb.HeldNow() == 0; ++i) usleep(1000);
            cancel.Set();
        });
        const auto deadline = Clock::now() + (byCancel ? std::chrono::seconds(60) : std::chrono::milliseconds(200));
        const auto early = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, data.data(), 4096,
                                                    deadline, &cancel);
        canceller.join();
        EXPECT_EQ(TransferStatusName(early.status), std::string(byCancel ? "cancelled" : "timed out"));
        EXPECT_EQ(early.bytes, 512u);
        const auto rest = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, data.data() + 512,
                                                   4096 - 512, platform::kNoDeadline, nullptr);
        EXPECT_EQ(TransferStatusName(rest.status), std::string("done"));
        EXPECT_EQ(rest.bytes, 4096u - 512);
        EXPECT_EQ(data, PatternSector(lba, 8));
        EXPECT_EQ(platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, csw.data(), 13,
                                           platform::kNoDeadline, nullptr)
                      .bytes,
                  13u);
        EXPECT_EQ(std::memcmp(csw.data(), "USBS", 4), 0);
        EXPECT_EQ(csw[12], 0);
        platform::ReleaseDevice(handle);
    }
    EXPECT_EQ(usb.Discards(), 2);
    EXPECT_EQ(usb.HeldNow(), 0);
    platform::CloseDevice(handle);
}

// Outside a claim bracket each transfer claims the interface for itself
// until it is collected; a stall is the transfer's own answer.
TEST_F(UsbDeviceTest, ATransferOutsideABracketHoldsTheClaimUntilCollected) {
    namespace platform = vkt::platform;
    UsbLogger& usb = PlugUsb(std::make_shared<vkt::test::PatternVolume>(131072));
    setenv("VKT_DEVICES", "usb", 1);
    const platform::DeviceHandle handle = platform::OpenDevice(platform::DeviceObjectPath("usb-1-2").c_str());
    ASSERT_NE(handle, platform::kInvalidDevice);
    usb.HoldUrbs(1);
    const std::uint32_t out = 0;
    Bytes cbw = Read10Wrapper(3, 9);
    platform::TransferResult failed;
    platform::PendingTransfer* pending =
        platform::SubmitTransfer(handle, platform::kIoctlBulkTransfer, &out, 4, cbw.data(), 31, &failed);
    ASSERT_NE(pending, nullptr);
    EXPECT_TRUE(usb.ClaimedNow());
    const auto result = platform::CollectTransfer(
        handle, pending, std::chrono::steady_clock::now() + std::chrono::milliseconds(100), nullptr);
    EXPECT_EQ(TransferStatusName(result.status), std::string("timed out"));
    EXPECT_FALSE(usb.ClaimedNow());
    EXPECT_EQ(ReadOneSector(handle, 12, 10), PatternSector(12));
    // The device stalls the next data phase: the transfer says so.
    usb.device().Faults().StallReadData(1);
    cbw = Read10Wrapper(5, 11);
    const TransferStatus sent = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &out, 4, cbw.data(), 31,
                                                         platform::kNoDeadline, nullptr)
                                    .status;
    ASSERT_EQ(TransferStatusName(sent), std::string("done"));
    Bytes sector(512);
    const std::uint32_t in = 1;
    const TransferStatus read = platform::DeviceTransfer(handle, platform::kIoctlBulkTransfer, &in, 4, sector.data(),
                                                         512, platform::kNoDeadline, nullptr)
                                    .status;
    EXPECT_EQ(TransferStatusName(read), std::string("stalled"));
    hostErrorsExpected_ = true;  // the command is left without its status wrapper
    platform::CloseDevice(handle);
}

TEST_F(UsbDeviceTest, NothingFoundReportsWhereItLooked) {
    const std::string report = root() / "report.txt";
    setenv("VKT_DEVICE_REPORT", report.c_str(), 1);
    setenv("VKT_USB_DEVICES", "1d6b:0104", 1);
    char plugged = 1;
    ASSERT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 0);
    const std::string text = ReadText(report);
    EXPECT_NE(text.find("Ezusb-0: socket: no device directory " + (root() / "dev").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("Ezusb-2: usb: listed 1d6b:0104 (from VKT_USB_DEVICES)"), std::string::npos) << text;
    EXPECT_NE(text.find("Ezusb-2: usb: 0 logger(s) attached; Ezusb-2 is logger number 2"), std::string::npos)
        << text;
}

// A device node the user may not open: the log names it, and so does the
// report. The check runs in a second process of this program (a fork of a
// process with threads may not start threads of its own under the
// sanitizers) that has given up overriding file modes, as root can.
TEST_F(UsbDeviceTest, PermissionDeniedIsReportedAsSuch) {
    UsbLogger& usb = PlugUsb();
    const std::string node = testbed_->RootDir() + usb.Node();
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    const std::string report = root() / "report.txt";
    setenv("VKT_DEVICE_REPORT", report.c_str(), 1);
    char self[] = "/proc/self/exe";
    char flag[] = "--permission-child";
    char* argv[] = {self, flag, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 cannot give up the capabilities, 11 plugged, 12 no log line, "
                                         "13 no report line\n"
                                      << ReadText(report) << ReadLog();
    EXPECT_EQ(usb.Calls(), 0);
}

// The second process of PermissionDeniedIsReportedAsSuch: its environment
// and working directory are the test's.
int PermissionChild() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return 10;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0) return 10;
    VKT_LogDLL(1);
    char plugged = 1;
    VKT_IsDatenloggerPluged(&plugged);
    if (plugged != 0) return 11;
    if (ReadText("VKT_API.log").find("Error  DeviceChannel: /dev/bus/usb/001/005: permission denied.") ==
        std::string::npos)
        return 12;
    if (ReadText(std::getenv("VKT_DEVICE_REPORT")).find("usb: /dev/bus/usb/001/005: permission denied") ==
        std::string::npos)
        return 13;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--permission-child") == 0) return PermissionChild();
    // umockdev's preload sleeps briefly after each emulated call; with the
    // default timer slack that sleep costs a quarter of a millisecond.
    prctl(PR_SET_TIMERSLACK, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
