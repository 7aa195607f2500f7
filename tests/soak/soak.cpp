// Soak run (not part of the test command; scripts/soak.sh): for a bounded
// time, several threads call the library in random order against the
// emulated logger, which commits a fault at about one driver call in a
// hundred. At the end the process must hold the descriptors, threads and
// (within a margin) the resident memory it held after its first calls, and
// every download that completed must be byte-exact.
//
//   soak [SECONDS]   (default 180)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "VKT_API.h"
#include "device_server.h"
#include "fault_plan.h"
#include "logger/library_state.h"
#include "logger_controller.h"
#include "logger_device.h"
#include "recording_file.h"
#include "volumes/fat32_volume.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Small enough that a good share of the downloads get through the faults:
// one failed sector read ends a download (with its Error line).
constexpr std::uint64_t kRecordingSize = 512u << 10;
constexpr int kDownloads = 100;

int CountEntries(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Figures {
    int descriptors, threads;
    long residentKiB;
};

// Freed memory is given back first, so that what stays resident is what is
// still in use.
Figures Measure() {
    malloc_trim(0);
    return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), ResidentKiB()};
}

struct Counters {
    std::atomic<long> plugChecks{0}, listings{0}, statusQueries{0}, failedCalls{0};
    std::atomic<int> downloadsComplete{0}, downloadsExact{0}, downloadsShort{0}, cancels{0}, refused{0};
};

void WaitForDownloadEnd() {
    while (vkt::downloadState.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
    // One heap for all threads: per-thread arenas would keep memory resident
    // that no one uses, and hide a leak behind their growth.
    mallopt(M_ARENA_MAX, 1);
    char pattern[] = "/tmp/vkt-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const fs::path root = pattern;
    setenv("EZUSB_DEVICE_DIR", (root / "dev").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    fs::current_path(root);

    auto volume = std::make_shared<vkt::sim::Fat32Volume>(
        vkt::sim::Fat32Options{}, std::vector<vkt::sim::RecordingPlan>{vkt::sim::RecordingPlan::Single(kRecordingSize),
                                                                       vkt::sim::RecordingPlan::Single(70000)});
    auto device = std::make_shared<vkt::sim::LoggerDevice>(volume);
    device->SetTraceEnabled(false);
    device->SetFrameController(std::make_shared<vkt::sim::LoggerController>());
    vkt::sim::DeviceServer server(device, 0);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "soak: cannot serve the logger: %s\n", error.c_str());
        return 2;
    }

    // The first calls make what the library keeps for the process (the kept
    // channels, the device's lock); the figures count from there.
    char plugged = 0;
    int count = 0;
    VKT_IsDatenloggerPluged(&plugged);
    VKT_GetNumberOfRecords(&count);
    VKT_DownloadStart(2, (root / "warm-up.bin").c_str());
    WaitForDownloadEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the worker's last second
    if (plugged != 1 || count != 2) {
        std::fprintf(stderr, "soak: the logger does not answer (plugged %d, count %d)\n", plugged, count);
        return 2;
    }
    const Figures before = Measure();

    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> stop{false};
    Counters n;

    // About one driver call in a hundred commits a fault (no unplug: the
    // logger stays for the whole run).
    std::thread injector([&] {
        std::mt19937 random(1);
        const vkt::sim::FaultKind kinds[] = {vkt::sim::FaultKind::CallFails, vkt::sim::FaultKind::ShortTransfer,
                                             vkt::sim::FaultKind::CswStatus1, vkt::sim::FaultKind::CswBadSignature,
                                             vkt::sim::FaultKind::StallDataPhase};
        auto& faults = device->Faults();
        faults.Mark();
        while (!stop.load()) {
            std::uint64_t at = faults.CallsSinceMark() + 1 + random() % 199;
            faults.InjectAtCall(at, kinds[random() % 5]);
            while (!stop.load() && faults.CallsSinceMark() < at)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        faults.Clear();
    });

    auto quickCalls = [&](unsigned stream) {
        std::mt19937 random(stream);
        while (Clock::now() < end) {
            const unsigned pick = random() % 64;  // 1 status query, 24 listings, 39 plug checks in 64
            if (pick == 0) {  // a status query waits 1.3 s on the logger's answers
                unsigned char state = 0;
                unsigned short triggers = 0, record = 0;
                if (VKT_RecordGetStatus(&state, &triggers, &record) != 0) ++n.failedCalls;
                ++n.statusQueries;
            } else if (pick <= 24) {
                int c = 0;
                FileInfoRow rows[2];
                if (VKT_GetNumberOfRecords(&c) != 0 || VKT_GetFileInfo(rows, 2) != 0) ++n.failedCalls;
                ++n.listings;
            } else {
                char p = 0;
                VKT_IsDatenloggerPluged(&p);
                if (p != 1) ++n.failedCalls;
                ++n.plugChecks;
            }
        }
    };

    auto downloads = [&] {
        std::mt19937 random(7);
        for (int i = 0; i < kDownloads && Clock::now() < end; ++i) {
            const fs::path target = root / ("download-" + std::to_string(i % 4) + ".bin");
            fs::remove(target);
            if (VKT_DownloadStart(1, target.c_str()) != 0 || !fs::exists(target)) {
                ++n.refused;  // a fault in the directory read
                continue;
            }
            if (random() % 3 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
                VKT_DownloadCancel();
                ++n.cancels;
            }
            WaitForDownloadEnd();
            const std::uint64_t size = fs::file_size(target);
            if (size == kRecordingSize) {
                ++n.downloadsComplete;
                if (vkt::test::HoldsRecording(target, 1, kRecordingSize)) ++n.downloadsExact;
            } else {
                ++n.downloadsShort;  // cancelled, or a read failed beyond its retries
            }
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(quickCalls, 11u);
    threads.emplace_back(quickCalls, 12u);
    threads.emplace_back(downloads);
    for (auto& t : threads) t.join();
    stop.store(true);
    injector.join();
    WaitForDownloadEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the worker's last second

    const Figures after = Measure();
    std::printf("soak: %d s, %ld plug checks, %ld listings, %ld status queries, %ld failed calls\n", seconds,
                n.plugChecks.load(), n.listings.load(), n.statusQueries.load(), n.failedCalls.load());
    std::printf("soak: downloads %d complete (%d byte-exact), %d short, %d refused, %d cancels asked\n",
                n.downloadsComplete.load(), n.downloadsExact.load(), n.downloadsShort.load(), n.refused.load(),
                n.cancels.load());
    std::printf("soak: descriptors %d -> %d, threads %d -> %d, resident %ld -> %ld KiB\n", before.descriptors,
                after.descriptors, before.threads, after.threads, before.residentKiB, after.residentKiB);
    server.Stop();
    fs::current_path("/");
    fs::remove_all(root);

    bool ok = after.descriptors == before.descriptors && after.threads == before.threads &&
              after.residentKiB <= before.residentKiB + 1024 && n.downloadsExact == n.downloadsComplete &&
              n.downloadsComplete > 0;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
