// Whom the device directory, the device objects and the lock folder are
// trusted from: only this user. The tests run as root and play "another
// user" with the uid 65534 (nobody): folders and sockets handed to it, modes
// that let others in, and a device served by a process running as it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VKT_API.h"
#include "device_link/device_link_posix.h"
#include "device_server.h"
#include "logger_device.h"
#include "platform/platform.h"
#include "sim_logger.h"
#include "volumes/volume.h"

namespace {

namespace fs = std::filesystem;
using vkt::test::LoggerTest;

constexpr uid_t kOtherUser = 65534;

// Hands `path` to `uid` (root's group).
void Own(const std::string& path, uid_t uid) { EXPECT_EQ(chown(path.c_str(), uid, 0), 0) << path; }

bool Plugged() {
    char plugged = 7;
    VKT_IsDatenloggerPluged(&plugged);
    return plugged == 1;
}

class DeviceDirectoryTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
        VKT_LogDLL(1);
    }
    void TearDown() override {
        VKT_LogDLL(0);
        LoggerTest::TearDown();
    }
    fs::path dev() const { return root() / "dev"; }
};

// Each change makes the plug check find no logger and log why, naming the
// folder or socket; undone, the logger is found again.
TEST_F(DeviceDirectoryTest, ADirectoryOrSocketOthersCanChangeIsRefused) {
    Plug(0);
    ASSERT_TRUE(Plugged());
    const std::string dir = dev().string(), top = root().string(), socket = (dev() / "Ezusb-0").string();
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
        const std::string logged;  // "" : the logger is found
    };
    const Case cases[] = {
        {"group-writable", [&] { chmod(dir.c_str(), 0770); }, [&] { chmod(dir.c_str(), 0700); },
         "device directory refused: " + dir + " is writable by group or others (mode 770)"},
        {"world-writable", [&] { chmod(dir.c_str(), 0703); }, [&] { chmod(dir.c_str(), 0700); },
         "device directory refused: " + dir + " is writable by group or others (mode 703)"},
        {"another user's", [&] { Own(dir, kOtherUser); }, [&] { Own(dir, 0); },
         "device directory refused: " + dir + " belongs to uid 65534, not to this user (uid 0)"},
        {"a link", [&] { fs::rename(dir, top + "/real"); fs::create_directory_symlink(top + "/real", dir); },
         [&] { fs::remove(dir); fs::rename(top + "/real", dir); },
         "device directory refused: " + dir + " is a symbolic link"},
        {"below a world-writable folder", [&] { chmod(top.c_str(), 0777); }, [&] { chmod(top.c_str(), 0700); },
         "device directory refused: " + dir + ": the folder " + top +
             " above it is writable by others and not sticky (mode 777)"},
        {"below a sticky world-writable folder", [&] { chmod(top.c_str(), 01777); },
         [&] { chmod(top.c_str(), 0700); }, ""},
        {"below another user's folder", [&] { Own(top, kOtherUser); },
         [&] { Own(top, 0); },
         "device directory refused: " + dir + ": the folder " + top +
             " above it belongs to uid 65534, neither to this user (uid 0) nor to root"},
        {"another user's socket", [&] { Own(socket, kOtherUser); },
         [&] { Own(socket, 0); },
         "OpenDevice: \\\\.\\Ezusb-0 refused: " + socket + " belongs to uid 65534, not to this user (uid 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work() / "VKT_API.log");
        c.apply();
        EXPECT_EQ(Plugged(), c.logged.empty());
        const std::string log = ReadLog();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("\tError  " + (c.logged.starts_with("OpenDevice") ? c.logged : "OpenDevice: " + c.logged) +
                               "\n"),
                      std::string::npos)
                << log;
        }
        c.undo();
        EXPECT_TRUE(Plugged());
    }
}

// A missing device directory is no logger, not an error worth a log line.
TEST_F(DeviceDirectoryTest, AMissingDirectoryIsNoLoggerAndLogsOnlyThat) {
    EXPECT_FALSE(Plugged());
    EXPECT_EQ(ReadLog().find("Error"), std::string::npos) << ReadLog();
}

// The emulator will not serve from a directory someone else controls either.
TEST_F(DeviceDirectoryTest, TheEmulatorRefusesADirectoryOfAnotherUser) {
    fs::create_directory(dev());
    Own(dev().string(), kOtherUser);
    vkt::sim::DeviceServer server(std::make_shared<vkt::sim::LoggerDevice>(std::make_shared<vkt::sim::ZeroVolume>(64)),
                                  0);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_NE(error.find(dev().string() + " belongs to uid 65534"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dev() / "Ezusb-0"));
}

// A device object of this user's, in this user's directory, served by a
// process that runs as another user: refused before a byte is read or sent.
TEST_F(DeviceDirectoryTest, ADeviceServedByAnotherUserIsRefused) {
    fs::create_directory(dev());
    chmod(dev().c_str(), 0700);
    const std::string path = (dev() / "Ezusb-0").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound as root (the socket file is ours), listening as the other user.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || setuid(kOtherUser) != 0 ||
            listen(fd, 4) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) {
            int connection = accept(fd, nullptr, nullptr);
            if (connection < 0) _exit(1);
            vkt::device_link::Hello hello{vkt::device_link::kHelloMagic, vkt::device_link::kProtocolVersion, 1};
            vkt::device_link::SharedRegion region;
            vkt::device_link::OfferSharedRegion(connection, hello, &region);
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    EXPECT_FALSE(Plugged());
    const std::string log = ReadLog();
    EXPECT_NE(log.find("\tError  OpenDevice: \\\\.\\Ezusb-0 refused: it is served by uid 65534, not by this user "
                       "(uid 0)\n"),
              std::string::npos)
        << log;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The emulator serves only processes of its own user: a process of another
// user that reaches its socket (here through modes that let it in) gets no
// hello, the connection is closed at once.
TEST_F(DeviceDirectoryTest, TheEmulatorServesNoProcessOfAnotherUser) {
    Plug(0);
    const std::string path = (dev() / "Ezusb-0").string();
    chmod(root().c_str(), 0711);
    chmod(dev().c_str(), 0711);
    chmod(path.c_str(), 0777);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setuid(kOtherUser) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) _exit(4);
        char byte;
        _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 1);  // 0: closed without a hello
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served a hello; 2 to 4: the probe could not connect";
    chmod(dev().c_str(), 0700);
    chmod(root().c_str(), 0700);
    EXPECT_TRUE(Plugged());  // this user's processes are served as before
}

// The lock folder of the named mutexes: one that another user owns or may
// change is refused with a log line, and the mutex counts as held elsewhere,
// so no watcher runs without it.
TEST_F(DeviceDirectoryTest, ALockFolderOthersCanChangeHoldsEveryName) {
    const fs::path locks = root() / "vkt-locks";
    struct Case {
        const char* what;
        std::function<void()> apply;
        const std::string logged;  // "" : the mutex is had
    };
    const Case cases[] = {
        {"ours", [&] {}, ""},
        {"another user's", [&] { Own(locks.string(), kOtherUser); },
         locks.string() + " belongs to uid 65534, not to this user (uid 0)"},
        {"world-writable", [&] { chmod(locks.c_str(), 0777); },
         locks.string() + " is writable by group or others (mode 777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(locks);
        fs::create_directory(locks);
        chmod(locks.c_str(), 0700);
        fs::remove(work() / "VKT_API.log");
        c.apply();
        bool held = false;
        vkt::platform::NamedMutex* mutex = vkt::platform::AcquireNamedMutex("VKT_CalculateLagStart", &held);
        EXPECT_EQ(mutex != nullptr, c.logged.empty());
        EXPECT_EQ(held, !c.logged.empty());
        vkt::platform::ReleaseNamedMutex(mutex);
        if (!c.logged.empty()) {
            EXPECT_NE(ReadLog().find("\tError  AcquireNamedMutex: lock folder refused: " + c.logged + "\n"),
                      std::string::npos)
                << ReadLog();
        }
    }
}

}  // namespace
