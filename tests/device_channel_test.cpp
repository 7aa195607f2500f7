// Finding the logger among the device objects, the plug check and the
// lifetime of device handles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

#include "VKT_API.h"
#include "vktl.h"
#include "device_link/device_link_protocol.h"
#include "manual_clock.h"
#include "sim_logger.h"
#include "transport/device_channel.h"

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
// made on the first open of that object and kept while it is the object's;
// one open before counting descriptors leaves only what each open itself
// holds.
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

// A program that listens on a device object's socket but is no logger. It
// accepts connections only through the kernel's backlog (`backlog` long),
// unless told to Answer: then a thread of its own accepts the next
// connection, sends `hello` with a memory file of `size` bytes (sealed
// against shrinking when `sealed`) and hangs up.
class FakeDevice {
public:
    explicit FakeDevice(const std::filesystem::path& path, int backlog = 8) : path_(path) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, backlog) == 0;
    }
    ~FakeDevice() {
        if (answering_.joinable()) answering_.join();
        StopListening();
        for (int fd : queued_) close(fd);
        std::filesystem::remove(path_);
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;
    bool listening() const { return listening_; }

    void Answer(vkt::device_link::Hello hello, off_t size, bool sealed) {
        answering_ = std::thread([this, hello, size, sealed] { AnswerOnce(hello, size, sealed); });
    }
    // Connects to itself until its queue of connections is full: the next
    // connect finds no room. False when the queue never fills.
    bool FillQueue() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        for (int n = 0; n < 100; ++n) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                const bool full = errno == EAGAIN;
                close(fd);
                return full;
            }
            queued_.push_back(fd);
        }
        return false;
    }
    // Closes the listening socket; its file stays, with nobody behind it.
    void StopListening() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    void AnswerOnce(vkt::device_link::Hello hello, off_t size, bool sealed) {
        int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        int memory = memfd_create("fake-link", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        bool ok = memory >= 0 && ftruncate(memory, size) == 0 &&
                  (!sealed || fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK) == 0);
        iovec piece{&hello, sizeof hello};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &memory, sizeof(int));
        if (ok) sendmsg(connection, &message, MSG_NOSIGNAL);
        if (memory >= 0) close(memory);
        close(connection);
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool listening_ = false;
    std::thread answering_;
    std::vector<int> queued_;  // FillQueue's connections
};

// A device object that never answers (a stopped server, a foreign program)
// is given up after its bound (a second of real time, the rest on the manual
// clock) and the next one is tried.
TEST_F(DeviceChannelTest, ADeviceObjectThatNeverAnswersIsPassedOver) {
    vkt::test::ManualClock& clock = vkt::test::ManualClock::Install();
    Plug(1);
    FakeDevice silent(root() / "dev" / "Ezusb-0");
    ASSERT_TRUE(silent.listening());
    const std::uint64_t before = clock.NowMilliseconds();
    char plugged = 0;
    EXPECT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 1);
    EXPECT_GE(clock.NowMilliseconds() - before, 1000u);
    EXPECT_LT(clock.NowMilliseconds() - before, 2000u);
}

// The memory region a device hands over is mapped only when it is a sealed
// memory file of exactly the protocol's size and the hello is the protocol's:
// a short region (or one the device could shrink later) would kill the
// caller's process with SIGBUS at the first call.
TEST_F(DeviceChannelTest, ARegionThatDoesNotFitTheProtocolIsRefused) {
    namespace link = vkt::device_link;
    const link::Hello good{link::kHelloMagic, link::kProtocolVersion, 1};
    const off_t size = static_cast<off_t>(link::kSharedSize);
    struct Case {
        const char* what;
        link::Hello hello;
        off_t size;
        bool sealed;
    };
    const Case cases[] = {
        {"short region", good, 4096, true},
        {"empty region", good, 0, true},
        {"region that may shrink", good, size, false},
        {"longer region", good, size + 4096, true},
        {"other magic", {0x12345678, link::kProtocolVersion, 1}, size, true},
        {"other version", {link::kHelloMagic, link::kProtocolVersion + 1, 1}, size, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice fake(root() / "dev" / "Ezusb-0");
        ASSERT_TRUE(fake.listening());
        fake.Answer(c.hello, c.size, c.sealed);
        DeviceChannel channel;
        // Ezusb-1 and -2 are missing: only the fake could be opened.
        EXPECT_FALSE(channel.Open());
    }
    // The fake itself is accepted when it offers what the protocol asks (it
    // hangs up at once, so the pipe resets of the open then fail).
    FakeDevice fake(root() / "dev" / "Ezusb-0");
    fake.Answer(good, size, true);
    DeviceChannel channel;
    EXPECT_TRUE(channel.Open());
}

// A device object whose queue of connections is full (a logger that many
// programs open at once) is busy, not missing: an open tries again within
// the device lock's wait and gets through once there is room, or says
// VKTL_BUSY when the queue stays full throughout; the plug checks see the
// logger. A socket that nobody listens on, or none, is missing at once.
TEST_F(DeviceChannelTest, AFullQueueOfConnectionsIsBusyNotMissing) {
    using Clock = std::chrono::steady_clock;
    enum class Then { kStaysFull, kRoomAfter300Ms, kNobodyListens, kNoSocket };
    struct Case {
        const char* what;
        Then then;
        std::uint32_t limitMs;  // the device lock's wait
        vktl_status opened;
        double atLeastSeconds, belowSeconds;
    };
    const Case cases[] = {
        {"full throughout", Then::kStaysFull, 300, VKTL_BUSY, 0.3, 10.3},
        {"room after 300 ms", Then::kRoomAfter300Ms, 10000, VKTL_OK, 0.3, 8.0},
        {"nobody listens", Then::kNobodyListens, 10000, VKTL_NOT_FOUND, 0.0, 5.0},
        {"no socket", Then::kNoSocket, 10000, VKTL_NOT_FOUND, 0.0, 5.0},
    };
    const std::filesystem::path socket = root() / "dev" / "Ezusb-0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loggers_.clear();
        DeviceChannel::SetDeviceLockWaitLimit(c.limitMs);
        std::unique_ptr<FakeDevice> fake;
        if (c.then != Then::kNoSocket) {
            fake = std::make_unique<FakeDevice>(socket, 0);
            ASSERT_TRUE(fake->listening());
            ASSERT_TRUE(fake->FillQueue());
        }
        if (c.then == Then::kNobodyListens) fake->StopListening();
        // Room: a logger takes the socket's name (renamed onto it at once)
        // and the full queue goes away.
        std::thread makeRoom;
        if (c.then == Then::kRoomAfter300Ms) {
            auto& logger = Plug(1);
            makeRoom = std::thread([&, path = logger.socketPath()] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_EQ(rename(path.c_str(), socket.c_str()), 0);
                fake->StopListening();
            });
        }
        const auto start = Clock::now();
        vktl_logger* logger = nullptr;
        const vktl_status opened = vktl_open("Ezusb-0", &logger);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (makeRoom.joinable()) makeRoom.join();
        EXPECT_EQ(opened, c.opened) << vktl_strerror(opened);
        EXPECT_GE(took, c.atLeastSeconds);
        EXPECT_LT(took, c.belowSeconds);
        if (opened == VKTL_OK) {
            int plugged = 0;
            EXPECT_EQ(vktl_plugged(logger, &plugged), VKTL_OK);
            EXPECT_EQ(plugged, 1);
            unsigned char address = 0;
            EXPECT_EQ(vktl_usb_address(logger, &address), VKTL_OK);
        }
        vktl_close(logger);
        if (c.then == Then::kStaysFull) {
            char plugged = 0;
            EXPECT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
            EXPECT_EQ(plugged, 1);
        }
        fake.reset();
        std::filesystem::remove(socket);
    }
    DeviceChannel::SetDeviceLockWaitLimit(0);
}

}  // namespace
