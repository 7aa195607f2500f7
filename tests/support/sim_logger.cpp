/*
 * Gives each test its own directory under /tmp and emulated loggers to talk to. LoggerTest::SetUp
 * points the environment and the current directory there, so it runs before Plug, which builds a
 * SimLogger around a volume. The derived fixtures call the base SetUp first, then add a manual
 * clock or an opened channel. CommandWrappers and CommandOpcodes pick the host's commands out of a
 * device trace.
 */
#include "sim_logger.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "VKT_API.h"
#include "volumes/fat32_volume.h"
#include "platform/platform.h"

namespace vkt::test {

bool PatternVolume::Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    // Testing lba first keeps the subtraction from wrapping. With 8 sectors, lba 6 and count 3
    // fail (3 > 2), while lba 8 with count 0 succeeds and writes nothing.
    if (lba > sectors_ || count > sectors_ - lba) return false;
    std::uint64_t offset = lba * kSectorSize;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count) * kSectorSize; ++i) out[i] = ByteAt(offset + i);
    return true;
}

SimLogger::SimLogger(int slot, std::shared_ptr<sim::Volume> volume)
    : device_(std::make_shared<sim::LoggerDevice>(std::move(volume))),
      controller_(std::make_shared<sim::LoggerController>([] { return platform::NowMilliseconds(); })) {
    // The controller and the erase callback are set before Start, so they are in place for the
    // first host command.
    device_->SetFrameController(controller_);
    // An erase-all empties a generated volume once the logger's busy time is over.
    if (auto fat = std::dynamic_pointer_cast<sim::Fat32Volume>(device_->CurrentVolume()))
        controller_->SetEraseDoneCallback([fat] { fat->EraseRecordings(); });
    server_ = std::make_unique<sim::DeviceServer>(device_, slot);
    std::string error;
    if (!server_->Start(&error)) ADD_FAILURE() << "cannot serve the emulated logger: " << error;
}

SimLogger::~SimLogger() {
    server_->Stop();
    if (hostErrorsExpected_ != nullptr) return;
    std::string errors;
    for (const auto& error : device_->HostProtocolErrorLog()) errors += "\n  " + error;
    EXPECT_EQ(device_->HostProtocolErrors(), 0) << "the host broke the Bulk-Only protocol:" << errors;
}

void LoggerTest::SetUp() {
    char pattern[] = "/tmp/vkt-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    std::filesystem::create_directories(work_);
    setenv("EZUSB_DEVICE_DIR", (root_ / "dev").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
}

void LoggerTest::TearDown() {
    // Destroying the loggers stops their servers and runs their protocol checks while the
    // directory still exists.
    loggers_.clear();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

SimLogger& LoggerTest::Plug(int slot, std::shared_ptr<sim::Volume> volume) {
    if (!volume) volume = std::make_shared<sim::ZeroVolume>(131072);  // 64 MiB
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    loggers_.push_back(std::make_unique<SimLogger>(slot, std::move(volume)));
    return *loggers_.back();
}

std::string LoggerTest::ReadLog() const {
    std::ifstream in(work_ / "VKT_API.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ClockedLoggerTest::SetUp() {
    LoggerTest::SetUp();
    clock_ = &ManualClock::Install();
    VKT_LogDLL(1);
}

void ClockedLoggerTest::RunUntil(std::uint64_t when) {
    // An earlier `when` would wrap the unsigned difference below, which must also fit in 32 bits
    // (about 49 days).
    ASSERT_GE(when, Now());
    platform::SleepMilliseconds(static_cast<std::uint32_t>(when - Now()));
}

void OpenChannelTest::SetUp() {
    LoggerTest::SetUp();
    logger_ = &Plug();
    ASSERT_TRUE(channel_.Open());
}

std::vector<std::vector<std::uint8_t>> CommandWrappers(const std::vector<sim::TraceEntry>& trace) {
    std::vector<std::vector<std::uint8_t>> wrappers;
    for (const auto& entry : trace)
        if (entry.code == sim::kIoctlBulk && entry.pipe == 0 && entry.data.size() == 31 &&
            std::memcmp(entry.data.data(), "USBC", 4) == 0)
            wrappers.push_back(entry.data);
    return wrappers;
}

std::vector<std::uint8_t> CommandOpcodes(const std::vector<sim::TraceEntry>& trace) {
    std::vector<std::uint8_t> opcodes;
    // Byte 15 starts the command block, so a READ(10) gives 0x28; CommandWrappers passes only
    // 31-byte entries, which keeps the index in range.
    for (const auto& cbw : CommandWrappers(trace)) opcodes.push_back(cbw[15]);
    return opcodes;
}

std::shared_ptr<sim::Fat32Volume> VolumeOf(const std::vector<sim::RecordingPlan>& plans) {
    return std::make_shared<sim::Fat32Volume>(sim::Fat32Options{}, plans);
}

}  // namespace vkt::test
