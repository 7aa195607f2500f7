// Benchmark of the handles' download (vktl.h) through the emulator's USB 2.0
// link model, each logger a vkt-logger-sim process of its own:
//
//   handle_bench parallel SIZE
//       one logger alone, then two loggers downloaded at once on two
//       threads: their combined rate against one logger's (goal: at least
//       1.8 times), and the library's CPU time per transfer beside the one
//       of the download alone (goal: no higher, within 10 %).
//   handle_bench resume SIZE
//       a download cancelled half-way and resumed with a fresh emulator,
//       against a whole download: the wire calls and time a chunk of the
//       resumed run takes beyond the fixed cost of a download that fetches
//       nothing (opening, the two directory reads), against a chunk of the
//       whole run (goal: no more).
//
// SIZE in bytes. Every downloaded file is checked byte for byte.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "vktl.h"

namespace {

constexpr std::uint64_t kChunkBytes = VKTL_CHUNK_BYTES;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* Met(bool met) { return met ? "met" : "NOT MET"; }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One emulator process serving Ezusb-<slot> through the USB 2.0 link model;
// Stop() ends it and reads the wire calls and modelled wire time it counted.
class Simulator {
public:
    Simulator(int slot, std::uint64_t size) {
        std::string line;
        pid_ = vkt::bench::SpawnReadingFirstLine({VKT_SIM_PATH, "--slot", std::to_string(slot), "--link", "usb2",
                                                  "--recording", std::to_string(size)},
                                                 &output_, &line);
        ready_ = pid_ >= 0 && line.find("ready") != std::string::npos;
    }
    ~Simulator() { Stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Ready() const { return ready_; }
    void Stop() {
        if (pid_ < 0) return;
        kill(pid_, SIGTERM);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(output_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        close(output_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        unsigned long long bytes = 0;
        if (auto at = text.find("link: "); at != std::string::npos)
            std::sscanf(text.c_str() + at, "link: %llu calls, %llu bytes, modelled %lf s", &calls_, &bytes, &modelled_);
    }
    unsigned long long Calls() const { return calls_; }
    double Modelled() const { return modelled_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool ready_ = false;
    unsigned long long calls_ = 0;
    double modelled_ = 0;
};

bool Verify(const std::string& path, std::uint64_t size) { return vkt::bench::HoldsRecording(path, 1, size); }

struct Run {
    vktl_status status = VKTL_NO_MEMORY;
    double seconds = 0;
    std::uint64_t held = 0;
};

// Downloads recording 1 of `name` into `target` from `offset`, stopping once
// `stopAt` bytes are held.
Run Download(const char* name, const std::string& target, std::uint64_t offset, std::uint64_t stopAt = UINT64_MAX) {
    Run run;
    vktl_logger* logger = nullptr;
    if (vktl_open(name, &logger) != VKTL_OK) return run;
    auto stop = [](void* context, std::uint64_t held, std::uint64_t) -> int {
        return held >= *static_cast<std::uint64_t*>(context) ? 1 : 0;
    };
    const auto started = Clock::now();
    run.status = vktl_download(logger, 1, target.c_str(), offset, stop, &stopAt, nullptr, &run.held);
    run.seconds = Seconds(Clock::now() - started);
    vktl_close(logger);
    return run;
}

int Parallel(const std::string& dir, std::uint64_t size) {
    const double mb = static_cast<double>(size) / 1e6;
    double aloneSeconds = 0, aloneCpu = 0;
    unsigned long long aloneCalls = 0;
    bool exact = true;
    {
        Simulator sim(0, size);
        if (!sim.Ready()) return std::fprintf(stderr, "handle_bench: the emulator did not start\n"), 1;
        const double cpu0 = CpuSeconds();
        const Run run = Download("Ezusb-0", dir + "/alone.bin", 0);
        aloneCpu = CpuSeconds() - cpu0;
        aloneSeconds = run.seconds;
        sim.Stop();
        aloneCalls = sim.Calls();
        exact = run.status == VKTL_OK && Verify(dir + "/alone.bin", size);
        std::remove((dir + "/alone.bin").c_str());
        std::printf("one logger     %.3f s  %.1f MB/s  %llu calls, wire ceiling %.3f s  byte-exact: %s\n",
                    aloneSeconds, mb / aloneSeconds, aloneCalls, sim.Modelled(), exact ? "yes" : "NO");
    }
    Simulator a(0, size), b(1, size);
    if (!a.Ready() || !b.Ready()) return std::fprintf(stderr, "handle_bench: the emulators did not start\n"), 1;
    std::vector<Run> runs(2);
    const double cpu0 = CpuSeconds();
    const auto started = Clock::now();
    std::thread first([&] { runs[0] = Download("Ezusb-0", dir + "/a.bin", 0); });
    std::thread second([&] { runs[1] = Download("Ezusb-1", dir + "/b.bin", 0); });
    first.join();
    second.join();
    const double wall = Seconds(Clock::now() - started);
    const double cpu = CpuSeconds() - cpu0;
    a.Stop();
    b.Stop();
    for (const char* file : {"/a.bin", "/b.bin"}) {
        exact = exact && Verify(dir + file, size);
        std::remove((dir + file).c_str());
    }
    exact = exact && runs[0].status == VKTL_OK && runs[1].status == VKTL_OK;
    const double ratio = aloneSeconds > 0 ? (2 * mb / wall) / (mb / aloneSeconds) : 0;
    const double perAlone = aloneCalls > 0 ? 1e6 * aloneCpu / static_cast<double>(aloneCalls) : 0;
    const unsigned long long calls = a.Calls() + b.Calls();
    const double perBoth = calls > 0 ? 1e6 * cpu / static_cast<double>(calls) : 0;
    std::printf("two loggers    %.3f s together  %.1f MB/s  byte-exact: %s\n", wall, 2 * mb / wall,
                exact ? "yes" : "NO");
    std::printf("combined rate  %.2f times one logger's (goal: at least 1.80) %s\n", ratio, Met(ratio >= 1.8));
    std::printf("CPU a transfer %.1f us with two, %.1f us alone (goal: no higher, within 10 %%) %s\n", perBoth,
                perAlone, Met(perBoth <= perAlone * 1.1));
    return exact ? 0 : 1;
}

int Resume(const std::string& dir, std::uint64_t size) {
    const std::string target = dir + "/resume.bin";
    struct Cost {
        unsigned long long calls = 0;
        double modelled = 0, seconds = 0;
        Run run;
    };
    auto measure = [&](std::uint64_t offset, std::uint64_t stopAt) {
        Cost cost;
        Simulator sim(0, size);
        if (!sim.Ready()) return cost;
        cost.run = Download("Ezusb-0", target, offset, stopAt);
        cost.seconds = cost.run.seconds;
        sim.Stop();
        cost.calls = sim.Calls();
        cost.modelled = sim.Modelled();
        return cost;
    };
    const Cost whole = measure(0, UINT64_MAX);
    bool exact = whole.run.status == VKTL_OK && Verify(target, size);
    const Cost nothing = measure(size, UINT64_MAX);  // every byte there: only the fixed cost
    const Cost first = measure(0, size / 2);
    const Cost rest = measure(first.run.held, UINT64_MAX);
    exact = exact && first.run.status == VKTL_CANCELLED && rest.run.status == VKTL_OK && Verify(target, size);
    std::remove(target.c_str());
    // Per chunk read, the cost the chunks of each run have beyond the fixed
    // one: the resumed rest reads whole chunks from its offset on, as the
    // whole run does from the start.
    auto chunks = [](std::uint64_t bytes) { return static_cast<double>((bytes + kChunkBytes - 1) / kChunkBytes); };
    const double restChunks = chunks(size - first.run.held), wholeChunks = chunks(size);
    const double wholeCalls = static_cast<double>(whole.calls - nothing.calls) / wholeChunks;
    const double restCalls = static_cast<double>(rest.calls - nothing.calls) / restChunks;
    const double wholeSeconds = 1e3 * (whole.seconds - nothing.seconds) / wholeChunks;
    const double restSeconds = 1e3 * (rest.seconds - nothing.seconds) / restChunks;
    std::printf("whole download %.3f s, %llu calls; fixed cost (nothing to fetch) %.3f s, %llu calls\n", whole.seconds,
                whole.calls, nothing.seconds, nothing.calls);
    std::printf("resumed rest   %.3f s, %llu calls for %.0f of %.0f chunks; byte-exact: %s\n", rest.seconds,
                rest.calls, restChunks, wholeChunks, exact ? "yes" : "NO");
    std::printf("a chunk beyond the fixed cost: %.2f calls resumed, %.2f whole (goal: no more) %s\n", restCalls,
                wholeCalls, Met(restCalls <= wholeCalls + 0.01));
    std::printf("               %.3f ms resumed, %.3f ms whole (goal: no more, within 5 %%) %s\n", restSeconds,
                wholeSeconds, Met(restSeconds <= wholeSeconds * 1.05));
    return exact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "parallel" && mode != "resume")) {
        std::fprintf(stderr, "usage: handle_bench parallel SIZE | resume SIZE\n");
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
    char pattern[] = "/tmp/vkt-handle-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    setenv("EZUSB_DEVICE_DIR", (dir + "/dev").c_str(), 1);
    const int rc = mode == "parallel" ? Parallel(dir, size) : Resume(dir, size);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // the device directory keeps the devices' lock files
    return rc;
}
