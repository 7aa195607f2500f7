// A watch on the download worker's chunk reads at the emulated logger, for
// tests that hold the worker at a chunk or act there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "VKT_API.h"
#include "logger_device.h"

namespace vkt::test {

// Watches the download worker's chunk reads as they reach the emulated logger:
// READ(10) commands from the recording's first sector on (the directory lies
// before it); a repeated command for the same sector is a retry of the same
// chunk. For each chunk it notes the sectors asked for and the progress the
// library reports at that moment, which is the progress after the chunk
// before. It can hold the worker at the k-th chunk until released, and run an
// action there (an unplug, a stall) that applies to that very command.
class ChunkWatch {
public:
    ChunkWatch(vkt::sim::LoggerDevice& device, std::uint64_t firstSector)
        : device_(device), shared_(std::make_shared<Shared>()) {
        auto shared = shared_;
        device_.SetCommandHook([shared, firstSector](const std::uint8_t* cbw) { shared->Command(cbw, firstSector); });
    }
    ~ChunkWatch() {
        Release();
        device_.SetCommandHook(nullptr);
    }
    ChunkWatch(const ChunkWatch&) = delete;
    ChunkWatch& operator=(const ChunkWatch&) = delete;

    void HoldAt(int chunk) {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->holdAt = chunk;
    }
    void At(int chunk, std::function<void()> action) {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->actions[chunk] = std::move(action);
    }
    // True once the worker waits at the chunk given to HoldAt (a minute at most).
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> guard(shared_->lock);
        return shared_->changed.wait_for(guard, std::chrono::minutes(1), [&] { return shared_->held; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->released = true;
        shared_->changed.notify_all();
    }
    int Chunks() {
        std::lock_guard<std::mutex> guard(shared_->lock);
        return static_cast<int>(shared_->sectors.size());
    }
    std::vector<int> ProgressSeen() {
        std::lock_guard<std::mutex> guard(shared_->lock);
        return shared_->progress;
    }
    std::vector<unsigned> SectorsAsked() {
        std::lock_guard<std::mutex> guard(shared_->lock);
        return shared_->sectors;
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::uint64_t lastLba = UINT64_MAX;
        std::vector<unsigned> sectors;
        std::vector<int> progress;
        std::map<int, std::function<void()>> actions;
        int holdAt = 0;
        bool held = false;
        bool released = false;

        void Command(const std::uint8_t* cbw, std::uint64_t firstSector) {
            const std::uint8_t* block = cbw + 15;
            if (block[0] != 0x28) return;  // READ(10)
            std::uint64_t lba = std::uint64_t{block[2]} << 24 | block[3] << 16 | block[4] << 8 | block[5];
            unsigned count = static_cast<unsigned>(block[7] << 8 | block[8]);
            if (lba < firstSector) return;
            std::function<void()> action;
            {
                std::unique_lock<std::mutex> guard(lock);
                if (lba == lastLba) return;  // a retry
                lastLba = lba;
                sectors.push_back(count);
                progress.push_back(VKT_DownloadGetProgress());
                int chunk = static_cast<int>(sectors.size());
                if (auto found = actions.find(chunk); found != actions.end()) action = found->second;
                if (chunk == holdAt) {
                    held = true;
                    changed.notify_all();
                    changed.wait(guard, [&] { return released; });
                }
            }
            if (action) action();
        }
    };

    vkt::sim::LoggerDevice& device_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vkt::test
