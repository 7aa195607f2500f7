// Finding the logger among the device objects, the plug check and the
// lifetime of device handles.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "VKT_API.h"
#include "transport/device_channel.h"
#include "sim_logger.h"

namespace {

using vkt::DeviceChannel;
using vkt::test::LoggerTest;

int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Waits until the emulator has seen the library close all but `open` of its
// connections (it closes its own end right after).
int SettledConnections(vkt::test::SimLogger& logger, int open) {
    int n = logger.server().ConnectionCount();
    for (int i = 0; i < 500 && n > open; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = logger.server().ConnectionCount();
    }
    return n;
}

// The lock that orders the commands of all processes on a device object is
// made on the first open of that object and kept for the life of the
// process; one open before counting descriptors leaves only what each
// open itself holds.
void WarmUp(vkt::test::SimLogger& logger) {
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    SettledConnections(logger, 0);
}

class DeviceChannelTest : public LoggerTest {};

TEST_F(DeviceChannelTest, WithoutADeviceObjectOpenFindsNothing) {
    DeviceChannel channel;
    EXPECT_FALSE(channel.Open());
    EXPECT_STREQ(channel.DeviceName(), "Ezusb-2");  // the last name tried
    std::uint8_t luns = 0;
    EXPECT_FALSE(channel.CheckLuns(&luns));
}

TEST_F(DeviceChannelTest, ALoggerOnEzusb2IsFoundAndItsPipes1And2AreReset) {
    auto& logger = Plug(2);
    DeviceChannel channel;
    EXPECT_EQ(channel.Unit(), 0);
    EXPECT_EQ(channel.Tag(), 0u);
    ASSERT_TRUE(channel.Open());
    EXPECT_STREQ(channel.DeviceName(), "Ezusb-2");
    auto trace = logger.device().Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].code, vkt::kIoctlResetPipe);
    EXPECT_EQ(trace[0].pipe, 1u);
    EXPECT_EQ(trace[1].code, vkt::kIoctlResetPipe);
    EXPECT_EQ(trace[1].pipe, 2u);
}

TEST_F(DeviceChannelTest, PlugCheckFindsEzusb1ButNotEzusb3) {
    VKT_LogDLL(1);
    Plug(3);
    char plugged = 7;
    EXPECT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 0);
    EXPECT_NE(ReadLog().find("\tStatus Logger is\tunplugged.\n"), std::string::npos);

    Plug(1);
    plugged = 7;
    std::string before = ReadLog();
    EXPECT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 1);
    EXPECT_EQ(ReadLog(), before);  // a successful check logs nothing
}

TEST_F(DeviceChannelTest, PlugCheckWithANullPointerFails) {
    EXPECT_EQ(VKT_IsDatenloggerPluged(nullptr), 1);
}

TEST_F(DeviceChannelTest, AReopenedChannelWorksThroughTheNewHandleAndClosesTheOld) {
    auto& logger = Plug(0);
    WarmUp(logger);
    int descriptors = OpenDescriptors();
    DeviceChannel channel;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(channel.Open());
    EXPECT_EQ(SettledConnections(logger, 1), 1);
    EXPECT_EQ(OpenDescriptors(), descriptors + 2);  // the channel's end and the emulator's
    std::uint8_t luns = 0xFF;
    EXPECT_TRUE(channel.CheckLuns(&luns));
    EXPECT_EQ(luns, 0);
}

TEST_F(DeviceChannelTest, PerCallChannelsLeaveNoHandleBehind) {
    auto& logger = Plug(0);
    WarmUp(logger);
    int descriptors = OpenDescriptors();
    char plugged = 0;
    for (int i = 0; i < 50; ++i) VKT_IsDatenloggerPluged(&plugged);
    EXPECT_EQ(plugged, 1);
    EXPECT_EQ(SettledConnections(logger, 0), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(DeviceChannelTest, AnUnpluggedLoggerFailsEveryCallAndDisappears) {
    auto& logger = Plug(0);
    DeviceChannel channel;
    ASSERT_TRUE(channel.Open());
    logger.Unplug();
    std::uint8_t luns = 0;
    EXPECT_FALSE(channel.CheckLuns(&luns));
    EXPECT_FALSE(channel.Open());
    char plugged = 1;
    VKT_IsDatenloggerPluged(&plugged);
    EXPECT_EQ(plugged, 0);
}

TEST_F(DeviceChannelTest, ADeviceDirectoryThatIsASymlinkIsRefused) {
    Plug(0);
    auto link = root() / "link";
    std::filesystem::create_directory_symlink(root() / "dev", link);
    setenv("EZUSB_DEVICE_DIR", link.c_str(), 1);
    DeviceChannel channel;
    EXPECT_FALSE(channel.Open());
}

}  // namespace
