// Download benchmark: one recording from vkt-logger-sim (a separate process,
// reached over its socket) through the library's download export, against
// mcopy extracting the same recording from the same volume written out as an
// image file.
//
//   download_bench SIZE [run]
//
// SIZE in bytes; "run" stores the recording as a size run of 0xFFFF0000-byte
// pieces. Prints the download rate, the peak resident memory of this process
// (which holds the library and its download worker), the mcopy time and the
// ratio. The downloaded file is checked byte for byte against the recording.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VKT_API.h"
#include "volumes/fat32_volume.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs a program to its end; its exit code, or -1.
int Run(const std::vector<std::string>& args, FILE* quietTo = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quietTo) posix_spawn_file_actions_adddup2(&actions, fileno(quietTo), 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the emulator and waits for its ready line.
pid_t StartSimulator(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.find("ready") == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool Verify(const std::string& path, std::uint32_t number, std::uint64_t size) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    std::vector<std::uint8_t> got(1 << 20), want(1 << 20);
    std::uint64_t offset = 0;
    bool same = true;
    while (same && offset < size) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), size - offset));
        same = std::fread(got.data(), 1, n, in) == n;
        vkt::sim::Fat32Volume::FillRecording(number, offset, want.data(), n);
        same = same && std::memcmp(got.data(), want.data(), n) == 0;
        offset += n;
    }
    same = same && std::fgetc(in) == EOF;
    std::fclose(in);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: download_bench SIZE [run]\n");
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
    const bool run = argc > 2 && std::strcmp(argv[2], "run") == 0;
    const std::string recording = std::to_string(size) + (run ? ":run" : "");

    char pattern[] = "/tmp/vkt-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    setenv("EZUSB_DEVICE_DIR", (dir + "/dev").c_str(), 1);

    pid_t sim = StartSimulator({VKT_SIM_PATH, "--recording", recording});
    if (sim < 0) {
        std::fprintf(stderr, "download_bench: the emulator did not start\n");
        return 1;
    }
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0 || count != 1) {
        std::fprintf(stderr, "download_bench: expected one recording, the library sees %d\n", count);
        kill(sim, SIGTERM);
        return 1;
    }

    const std::string target = dir + "/download.bin";
    auto started = Clock::now();
    if (VKT_DownloadStart(1, target.c_str()) != 0) {
        std::fprintf(stderr, "download_bench: download did not start\n");
        kill(sim, SIGTERM);
        return 1;
    }
    // Done when the worker has let go of the file: progress back at -1 with
    // every byte in place.
    while (!(VKT_DownloadGetProgress() == -1 && FileSize(target) == size)) {
        if (VKT_DownloadGetProgress() == -10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ours = Seconds(Clock::now() - started);
    long peak = PeakResidentKiB();
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    bool exact = Verify(target, 1, size);
    std::remove(target.c_str());

    // The same volume as an image file, and mcopy on it (best of two runs; the
    // image was just written and is in the page cache).
    const std::string image = dir + "/volume.img";
    FILE* devnull = std::fopen("/dev/null", "w");
    double mcopy = 0;
    std::string name;
    if (Run({VKT_SIM_PATH, "--recording", recording, "--write-image", image}, devnull) == 0) {
        vkt::sim::Fat32Volume layout({}, {run ? vkt::sim::RecordingPlan::Run(size) : vkt::sim::RecordingPlan::Single(size)});
        auto pieces = layout.Recordings().front().pieceNames;
        mcopy = 1e300;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto t0 = Clock::now();
            bool ok = true;
            for (const auto& piece : pieces) {
                const std::string out = dir + "/" + piece;
                ok = ok && Run({"mcopy", "-n", "-o", "-i", image + "@@" + std::to_string(layout.PartitionStart() * 512),
                                "::" + piece, out}) == 0;
            }
            mcopy = std::min(mcopy, Seconds(Clock::now() - t0));
            for (const auto& piece : pieces) std::remove((dir + "/" + piece).c_str());
            if (!ok) {
                mcopy = 0;
                break;
            }
        }
    }
    std::fclose(devnull);
    std::remove(image.c_str());
    rmdir((dir + "/dev").c_str());
    rmdir(dir.c_str());

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("recording      %llu bytes%s\n", static_cast<unsigned long long>(size), run ? " (size run of pieces)" : "");
    std::printf("download       %.2f s  %.0f MB/s  byte-exact: %s\n", ours, mb / ours, exact ? "yes" : "NO");
    std::printf("peak resident  %ld KiB\n", peak);
    if (mcopy > 0)
        std::printf("mcopy          %.2f s  %.0f MB/s  ratio (mcopy time / download time) %.2f\n", mcopy, mb / mcopy,
                    mcopy / ours);
    else
        std::printf("mcopy          not measured (mcopy missing or failed)\n");
    return exact ? 0 : 1;
}
