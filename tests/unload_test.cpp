// A program that loads the library, starts a recording watcher and a
// download, and unloads the library while their threads still run: the
// library stays resident, the threads end on their own, the program lives on
// and the download is complete. Exit 0 when so.
//
//   unload_test LIBRARY EMULATOR
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr long long kSize = 3000000;

pid_t StartEmulator(const char* program) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string size = std::to_string(kSize);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--recording"), const_cast<char*>(size.c_str()),
                    nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (rc != 0) return -1;
    if (line.find("ready") == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

int Fail(const char* what) {
    std::fprintf(stderr, "unload_test: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: unload_test LIBRARY EMULATOR");
    char pattern[] = "/tmp/vkt-unload-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail("no temporary directory");
    const std::string dir = pattern;
    setenv("EZUSB_DEVICE_DIR", (dir + "/dev").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (chdir(dir.c_str()) != 0) return Fail("no temporary directory");
    const pid_t emulator = StartEmulator(argv[2]);
    if (emulator < 0) return Fail("the emulator did not start");

    // The loading program is a child, so that its crash is told and the
    // emulator still ended.
    const std::string target = dir + "/download.bin";
    const pid_t program = fork();
    if (program == 0) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) _exit(Fail(dlerror()));
        auto recordStart = reinterpret_cast<int (*)()>(dlsym(library, "VKT_RecordStart"));
        auto downloadStart = reinterpret_cast<int (*)(int, const char*)>(dlsym(library, "VKT_DownloadStart"));
        if (recordStart == nullptr || downloadStart == nullptr) _exit(Fail("exports missing"));
        if (recordStart() != 0) _exit(Fail("VKT_RecordStart failed"));
        if (downloadStart(1, target.c_str()) != 0) _exit(Fail("VKT_DownloadStart failed"));
        dlclose(library);
        // The worker finishes the download and ends a second later; the
        // watcher goes on counting. Both run library code after the unload.
        struct stat st {};
        bool complete = false;
        for (int i = 0; i < 3000 && !complete; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            complete = stat(target.c_str(), &st) == 0 && st.st_size == kSize;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        _exit(complete ? 0 : Fail("the download did not complete"));
    }
    int status = 0;
    int result = 1;
    if (program < 0)
        Fail("fork failed");
    else if (waitpid(program, &status, 0) == program && WIFSIGNALED(status))
        std::fprintf(stderr, "unload_test: the program died of signal %d after unloading the library\n",
                     WTERMSIG(status));
    else
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    kill(emulator, SIGTERM);
    waitpid(emulator, nullptr, 0);
    std::remove(target.c_str());
    std::remove((dir + "/VKT_API.log").c_str());
    // The lock files of the watcher and the device stay; the directory with
    // them is left to the system's cleaning of /tmp.
    return result;
}
