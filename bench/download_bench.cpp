// Download benchmark: one recording from vkt-logger-sim (a separate process,
// reached over its socket) through the library's download export.
//
//   download_bench linked SIZE
//       through the emulator's USB 2.0 link model: the download's rate as a
//       fraction of the wire ceiling (the modelled wire time of every call the
//       library made, as the emulator counts it), and the CPU time of this
//       process (the library and its worker) as a fraction of the wall time.
//   download_bench fair SIZE [ROUNDS] [unthrottled]
//       through the USB 2.0 link model (or unthrottled): the download alone, and beside
//       another process that lists the recordings in a tight loop, alternated
//       ROUNDS times (default 3); the median of the speed kept beside the
//       lister as a fraction of the speed alone (goal: at least half), and
//       the listings the neighbour made meanwhile.
//   download_bench unthrottled SIZE [run] [ROUNDS]
//       as fast as the host goes: the download and mcopy on the same volume
//       written as an image, alternated ROUNDS times (default 5), and the raw
//       write rate of the target's file system (the same bytes in 56,320-byte
//       writes from memory), which no download can pass.
//   download_bench compare OLD_BUILD_DIR SIZE [ROUNDS]
//       unthrottled, this build's download against the one of another build
//       of the project (its api/libVKT_API.so and emulator/vkt-logger-sim,
//       each library with its own emulator), alternated ROUNDS times
//       (default 5); each download runs in a process of its own
//       (download_probe).
//
// Each figure that has a goal is printed with it and "met" or "NOT MET".
//
// SIZE in bytes; "run" stores the recording as a size run of 0xFFFF0000-byte
// pieces. Every downloaded file is checked byte for byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VKT_API.h"
#include "bench_support.h"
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

// Starts the emulator (or the lister) and waits for its ready line; *output (when given)
// keeps the read end of its standard output for what it prints at exit.
// With `number`, the first line is a number instead (a probe's result), kept in *number.
pid_t StartSimulator(const std::vector<std::string>& args, int* output = nullptr, double* number = nullptr) {
    int pipeEnd = -1;
    std::string line;
    const pid_t pid = vkt::bench::SpawnReadingFirstLine(args, &pipeEnd, &line);
    if (pid < 0) return -1;
    if (output != nullptr)
        *output = pipeEnd;
    else
        close(pipeEnd);
    if (number != nullptr) {
        char* end = nullptr;
        *number = std::strtod(line.c_str(), &end);
        if (end == line.c_str()) *number = -1;
        return pid;
    }
    if (line.find("ready") == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool Verify(const std::string& path, std::uint32_t number, std::uint64_t size) {
    return vkt::bench::HoldsRecording(path, number, size);
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const char* Met(bool met) { return met ? "met" : "NOT MET"; }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One download through the library into `target`; seconds, or a negative
// value when it did not start or ended short.
// `pollMilliseconds` apart, the progress is asked.
double Download(const std::string& target, std::uint64_t size, int pollMilliseconds = 2) {
    auto started = Clock::now();
    if (VKT_DownloadStart(1, target.c_str()) != 0) return -1;
    // Done when the worker has let go of the file: progress back at -1 with
    // every byte in place.
    while (!(VKT_DownloadGetProgress() == -1 && FileSize(target) == size)) {
        if (VKT_DownloadGetProgress() == -10) return -1;
        // Often enough for the figures, seldom enough not to count much in
        // the process's CPU time.
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds));
    }
    return Seconds(Clock::now() - started);
}

// The raw write rate of the file system that holds `path`: `size` bytes in
// writes of one download chunk each, from memory.
double RawWrite(const std::string& path, std::uint64_t size) {
    std::vector<std::uint8_t> chunk(56320, 0x5A);
    auto started = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return -1;
        }
        left -= n;
    }
    close(fd);
    double seconds = Seconds(Clock::now() - started);
    std::remove(path.c_str());
    return seconds;
}

double Mcopy(const std::string& dir, const std::string& image, const vkt::sim::Fat32Volume& layout) {
    auto pieces = layout.Recordings().front().pieceNames;
    auto t0 = Clock::now();
    bool ok = true;
    for (const auto& piece : pieces)
        ok = ok && Run({"mcopy", "-n", "-o", "-i", image + "@@" + std::to_string(layout.PartitionStart() * 512),
                        "::" + piece, dir + "/" + piece}) == 0;
    double seconds = Seconds(Clock::now() - t0);
    for (const auto& piece : pieces) std::remove((dir + "/" + piece).c_str());
    return ok ? seconds : -1;
}

int Linked(const std::string& dir, std::uint64_t size) {
    int output = -1;
    pid_t sim = StartSimulator({VKT_SIM_PATH, "--link", "usb2", "--recording", std::to_string(size)}, &output);
    if (sim < 0) {
        std::fprintf(stderr, "download_bench: the emulator did not start\n");
        return 1;
    }
    const std::string target = dir + "/download.bin";
    const double cpu0 = CpuSeconds();
    // A download of seconds: asked every 20 ms, which adds at most 20 ms to
    // its time and keeps the asking out of the CPU time (each wake-up of a
    // sleeping thread costs several microseconds).
    const double wall = Download(target, size, 20);
    const double cpu = CpuSeconds() - cpu0;
    // The worker's last second passes; then the emulator tells its figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    kill(sim, SIGTERM);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(output);
    waitpid(sim, nullptr, 0);
    const bool exact = wall > 0 && Verify(target, 1, size);
    std::remove(target.c_str());
    double modelled = 0;
    unsigned long long calls = 0, bytes = 0;
    if (auto at = text.find("link: "); at != std::string::npos)
        std::sscanf(text.c_str() + at, "link: %llu calls, %llu bytes, modelled %lf s", &calls, &bytes, &modelled);
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("linked (USB 2.0 model: 40e6 bytes/s, 125 us a transfer), %llu bytes\n",
                static_cast<unsigned long long>(size));
    std::printf("download       %.3f s  %.1f MB/s  byte-exact: %s\n", wall, mb / wall, exact ? "yes" : "NO");
    std::printf("wire ceiling   %.3f s for the %llu calls and %llu bytes the library sent\n", modelled, calls, bytes);
    const double ofCeiling = wall > 0 ? 100.0 * modelled / wall : 0.0;
    const double cpuShare = wall > 0 ? 100.0 * cpu / wall : 0.0;
    const double perTransfer = calls > 0 ? 1e6 * cpu / static_cast<double>(calls) : 0.0;
    std::printf("of the ceiling %.1f %% (goal: at least 97 %%) %s\n", ofCeiling, Met(ofCeiling >= 97.0));
    std::printf("CPU time       %.3f s user+system, %.1f %% of the wall time (goal: at most 3 %%) %s\n", cpu,
                cpuShare, Met(cpuShare <= 3.0));
    std::printf("per transfer   %.1f us of CPU (goal: at most 10 us) %s\n", perTransfer,
                Met(calls > 0 && perTransfer <= 10.0));
    return exact && modelled > 0 ? 0 : 1;
}

int Unthrottled(const std::string& dir, std::uint64_t size, bool run, int rounds) {
    const std::string recording = std::to_string(size) + (run ? ":run" : "");
    pid_t sim = StartSimulator({VKT_SIM_PATH, "--recording", recording});
    if (sim < 0) {
        std::fprintf(stderr, "download_bench: the emulator did not start\n");
        return 1;
    }
    const std::string image = dir + "/volume.img";
    FILE* devnull = std::fopen("/dev/null", "w");
    const bool haveImage = Run({VKT_SIM_PATH, "--recording", recording, "--write-image", image}, devnull) == 0;
    std::fclose(devnull);
    vkt::sim::Fat32Volume layout({}, {run ? vkt::sim::RecordingPlan::Run(size) : vkt::sim::RecordingPlan::Single(size)});

    const std::string target = dir + "/download.bin";
    std::vector<double> ours, theirs, ratios, raw;
    bool exact = true;
    for (int round = 0; round < rounds; ++round) {
        // Same conditions for both: each writes into a file system that has
        // just had the other's output removed; neither gets a warm-up.
        double d = Download(target, size);
        exact = exact && d > 0 && Verify(target, 1, size);
        std::remove(target.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the worker's last second
        double m = haveImage ? Mcopy(dir, image, layout) : -1;
        double w = RawWrite(dir + "/raw.bin", size);
        if (d <= 0) break;
        ours.push_back(d);
        raw.push_back(w);
        if (m > 0) {
            theirs.push_back(m);
            ratios.push_back(m / d);
        }
    }
    const long peak = PeakResidentKiB();
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::remove(image.c_str());
    if (ours.empty()) {
        std::fprintf(stderr, "download_bench: the download failed\n");
        return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("unthrottled, %llu bytes%s, %zu rounds\n", static_cast<unsigned long long>(size),
                run ? " (size run of pieces)" : "", ours.size());
    std::printf("download       median %.3f s  %.0f MB/s  byte-exact: %s\n", Median(ours), mb / Median(ours),
                exact ? "yes" : "NO");
    if (!theirs.empty())
        std::printf("mcopy          median %.3f s  %.0f MB/s\n"
                    "ratio          median %.2f (mcopy time / download time; goal: at least 1.00) %s\n",
                    Median(theirs), mb / Median(theirs), Median(ratios), Met(Median(ratios) >= 1.0));
    else
        std::printf("mcopy          not measured (mcopy missing or failed)\n");
    std::printf("raw writes     median %.3f s  %.0f MB/s; the download at %.0f %% of it\n", Median(raw),
                mb / Median(raw), 100.0 * Median(raw) / Median(ours));
    std::printf("peak resident  %ld KiB\n", peak);
    return exact ? 0 : 1;
}

// The neighbour: a program of its own (this one, "lister" mode) that lists
// the recordings until SIGTERM, says "ready" after its first listing and, at
// the end, how many listings passed and failed.
std::atomic<int> listerStop{0};

int Lister() {
    signal(SIGTERM, [](int) { listerStop.store(1); });
    long listings = 0, failed = 0;
    while (listerStop.load() == 0) {
        int count = 0;
        if (VKT_GetNumberOfRecords(&count) == 0)
            ++listings;
        else
            ++failed;
        if (listings + failed == 1) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    std::printf("%ld %ld\n", listings, failed);
    return 0;
}

int Fair(const std::string& self, const std::string& dir, std::uint64_t size, int rounds, bool linked) {
    std::vector<std::string> simArgs{VKT_SIM_PATH, "--recording", std::to_string(size)};
    if (linked) simArgs.insert(simArgs.end(), {"--link", "usb2"});
    pid_t sim = StartSimulator(simArgs);
    if (sim < 0) {
        std::fprintf(stderr, "download_bench: the emulator did not start\n");
        return 1;
    }
    const std::string target = dir + "/download.bin";
    std::vector<double> alone, beside, kept;
    std::vector<double> listingRates;
    long failedListings = 0;
    bool exact = true;
    for (int round = 0; round < rounds; ++round) {
        double a = Download(target, size);
        exact = exact && a > 0 && Verify(target, 1, size);
        std::remove(target.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the worker's last second

        int output = -1;
        const auto listerStarted = Clock::now();
        const pid_t lister = StartSimulator({self, "lister"}, &output);
        if (lister < 0) break;
        double b = Download(target, size);
        kill(lister, SIGTERM);
        waitpid(lister, nullptr, 0);
        const double listerSeconds = Seconds(Clock::now() - listerStarted);
        char text[64] = {};
        long during = 0, failed = 0;
        if (read(output, text, sizeof text - 1) > 0) std::sscanf(text, "%ld %ld", &during, &failed);
        close(output);
        failedListings += failed;
        exact = exact && b > 0 && Verify(target, 1, size);
        std::remove(target.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        if (a <= 0 || b <= 0) break;
        alone.push_back(a);
        beside.push_back(b);
        kept.push_back(a / b);
        listingRates.push_back(static_cast<double>(during) / listerSeconds);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    if (alone.empty()) {
        std::fprintf(stderr, "download_bench: the download failed\n");
        return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("fairness (%s), %llu bytes, %zu rounds\n", linked ? "USB 2.0 model" : "unthrottled",
                static_cast<unsigned long long>(size), alone.size());
    std::printf("alone          median %.3f s  %.1f MB/s  byte-exact: %s\n", Median(alone), mb / Median(alone),
                exact ? "yes" : "NO");
    std::printf("beside lister  median %.3f s  %.1f MB/s; the lister made %.0f listings/s, %ld failed\n",
                Median(beside), mb / Median(beside), Median(listingRates), failedListings);
    std::printf("speed kept     median %.2f of the speed alone (goal: at least 0.50) %s\n", Median(kept),
                Met(Median(kept) >= 0.5));
    return exact ? 0 : 1;
}

// One download by download_probe with `library`; seconds, or a negative value.
double ProbeDownload(const std::string& library, const std::string& deviceDir, const std::string& target,
                     std::uint64_t size) {
    setenv("EZUSB_DEVICE_DIR", deviceDir.c_str(), 1);
    int output = -1;
    double seconds = -1;
    const pid_t probe = StartSimulator({VKT_PROBE_PATH, library, target, std::to_string(size)}, &output, &seconds);
    if (probe > 0) waitpid(probe, nullptr, 0);
    if (output >= 0) close(output);
    return probe > 0 ? seconds : -1;
}

int Compare(const std::string& dir, const std::string& old, std::uint64_t size, int rounds) {
    const std::string oldLibrary = old + "/api/libVKT_API.so", oldSim = old + "/emulator/vkt-logger-sim";
    if (access(oldLibrary.c_str(), R_OK) != 0 || access(oldSim.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "download_bench: %s has no api/libVKT_API.so and emulator/vkt-logger-sim\n", old.c_str());
        return 1;
    }
    const std::string newDev = dir + "/dev", oldDev = dir + "/dev-old";
    setenv("EZUSB_DEVICE_DIR", newDev.c_str(), 1);
    pid_t sim = StartSimulator({VKT_SIM_PATH, "--recording", std::to_string(size)});
    setenv("EZUSB_DEVICE_DIR", oldDev.c_str(), 1);
    pid_t oldSimPid = StartSimulator({oldSim, "--recording", std::to_string(size)});
    if (sim < 0 || oldSimPid < 0) {
        std::fprintf(stderr, "download_bench: an emulator did not start\n");
        for (pid_t p : {sim, oldSimPid})
            if (p > 0) kill(p, SIGTERM), waitpid(p, nullptr, 0);
        return 1;
    }
    const std::string target = dir + "/download.bin";
    std::vector<double> ours, theirs, ratios;
    bool exact = true;
    for (int round = 0; round < rounds; ++round) {
        // Which build goes first changes from round to round.
        double n = -1, o = -1;
        for (int turn = 0; turn < 2; ++turn) {
            const bool newTurn = (round + turn) % 2 == 0;
            const double t = ProbeDownload(newTurn ? VKT_API_PATH : oldLibrary, newTurn ? newDev : oldDev, target, size);
            exact = exact && t > 0 && Verify(target, 1, size);
            std::remove(target.c_str());
            (newTurn ? n : o) = t;
        }
        if (n <= 0 || o <= 0) break;
        ours.push_back(n);
        theirs.push_back(o);
        ratios.push_back(o / n);
    }
    for (pid_t p : {sim, oldSimPid}) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
    if (ours.empty()) {
        std::fprintf(stderr, "download_bench: a download failed\n");
        return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("this build against %s, unthrottled, %llu bytes, %zu rounds\n", old.c_str(),
                static_cast<unsigned long long>(size), ours.size());
    std::printf("this build     median %.3f s  %.0f MB/s  best %.3f s  byte-exact: %s\n", Median(ours),
                mb / Median(ours), *std::min_element(ours.begin(), ours.end()), exact ? "yes" : "NO");
    std::printf("older build    median %.3f s  %.0f MB/s  best %.3f s\n", Median(theirs), mb / Median(theirs),
                *std::min_element(theirs.begin(), theirs.end()));
    std::printf("ratio          median %.2f (older time / this time; goal: at least 1.00) %s\n", Median(ratios),
                Met(Median(ratios) >= 1.0));
    return exact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lister") return Lister();
    if (argc < 3 || (mode != "linked" && mode != "unthrottled" && mode != "fair" && mode != "compare") ||
        (mode == "compare" && argc < 4)) {
        std::fprintf(stderr, "usage: download_bench linked SIZE | fair SIZE [ROUNDS] [unthrottled] | "
                             "unthrottled SIZE [run] [ROUNDS] | compare OLD_BUILD_DIR SIZE [ROUNDS]\n");
        return 2;
    }
    if (mode == "compare") {
        char pattern[] = "/tmp/vkt-bench-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        const std::string dir = pattern;
        int rc = Compare(dir, argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::atoi(argv[4]) : 5);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);  // the device directories keep the devices' lock files
        return rc;
    }
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
    const bool run = argc > 3 && std::strcmp(argv[3], "run") == 0;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

    char pattern[] = "/tmp/vkt-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    setenv("EZUSB_DEVICE_DIR", (dir + "/dev").c_str(), 1);
    int rc = mode == "linked" ? Linked(dir, size)
             : mode == "fair" ? Fair(argv[0], dir, size, argc > 3 ? std::atoi(argv[3]) : 3,
                                                !(argc > 4 && std::strcmp(argv[4], "unthrottled") == 0))
                              : Unthrottled(dir, size, run, rounds);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // the device directory keeps the device's lock file
    return rc;
}
