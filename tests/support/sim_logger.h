// Test environment: a private device directory and working directory per
// test, and loggers plugged into it as emulated device objects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "transport/device_channel.h"
#include "device_server.h"
#include "logger_controller.h"
#include "logger_device.h"
#include "manual_clock.h"
#include "volumes/fat32_volume.h"
#include "volumes/volume.h"

namespace vkt::test {

// A volume whose byte at offset o is a function of o alone, so that any read
// can be checked without storing the volume.
class PatternVolume final : public sim::Volume {
public:
    explicit PatternVolume(std::uint64_t sectors) : sectors_(sectors) {}
    static std::uint8_t ByteAt(std::uint64_t offset) {
        return static_cast<std::uint8_t>((offset >> 9) * 31 + (offset & 511) * 7 + (offset >> 17));
    }
    std::uint64_t SectorCount() const override { return sectors_; }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override;

private:
    std::uint64_t sectors_;
};

// One emulated logger served as Ezusb-<slot> for the life of the object. Its
// controller measures time on the library's active clock, so that a test on
// the manual clock drives the logger's timing too.
//
// When it is unplugged for good (destroyed) it checks that the host made no
// protocol error on its wires: a mistake of the library fails the test that
// made it. A test that provokes errors on purpose says so first with
// ExpectHostProtocolErrors.
class SimLogger {
public:
    SimLogger(int slot, std::shared_ptr<sim::Volume> volume);
    ~SimLogger();
    SimLogger(const SimLogger&) = delete;
    SimLogger& operator=(const SimLogger&) = delete;
    // This test makes the host break the protocol on purpose (`why` says how).
    void ExpectHostProtocolErrors(const char* why) { hostErrorsExpected_ = why; }
    sim::LoggerDevice& device() { return *device_; }
    std::shared_ptr<sim::LoggerDevice> shared() { return device_; }
    sim::LoggerController& controller() { return *controller_; }
    void Unplug() { device_->Unplug(); }
    sim::DeviceServer& server() { return *server_; }
    // The socket of the device object; removing it makes later opens fail
    // while open connections go on working.
    const std::string& socketPath() const { return server_->SocketPath(); }

private:
    std::shared_ptr<sim::LoggerDevice> device_;
    std::shared_ptr<sim::LoggerController> controller_;
    std::unique_ptr<sim::DeviceServer> server_;
    const char* hostErrorsExpected_ = nullptr;
};

// Fixture: EZUSB_DEVICE_DIR, XDG_RUNTIME_DIR (home of the named mutexes) and
// the current directory point into a fresh temporary directory (removed
// afterwards), so that tests running side by side never share a lock.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SimLogger& Plug(int slot = 0, std::shared_ptr<sim::Volume> volume = nullptr);
    std::string ReadLog() const;  // VKT_API.log of the working directory, "" when missing
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& work() const { return work_; }

    std::vector<std::unique_ptr<SimLogger>> loggers_;

private:
    std::filesystem::path root_, work_, previous_;
};

// Fixture on the manual clock, with the diagnostic log switched on: waits of
// the library's threads run in virtual time.
class ClockedLoggerTest : public LoggerTest {
protected:
    void SetUp() override;
    std::uint64_t Now() { return clock_->NowMilliseconds(); }
    // Lets virtual time run up to `when` (milliseconds on the clock): every
    // wait of the library due before then is over.
    void RunUntil(std::uint64_t when);

    ManualClock* clock_ = nullptr;
};

// Fixture with one logger plugged in as Ezusb-0 and a channel opened on it.
class OpenChannelTest : public LoggerTest {
protected:
    void SetUp() override;
    sim::LoggerController& controller() { return logger_->controller(); }

    SimLogger* logger_ = nullptr;
    DeviceChannel channel_;
};

// Operation codes of the command wrappers the device saw, in order.
std::vector<std::uint8_t> CommandOpcodes(const std::vector<sim::TraceEntry>& trace);
// Command wrappers (31-byte outbound transfers starting "USBC") in order.
std::vector<std::vector<std::uint8_t>> CommandWrappers(const std::vector<sim::TraceEntry>& trace);

// A generated FAT32 volume of the default layout holding `plans`, in order.
std::shared_ptr<sim::Fat32Volume> VolumeOf(const std::vector<sim::RecordingPlan>& plans);

}  // namespace vkt::test
