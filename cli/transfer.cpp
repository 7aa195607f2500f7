#include "transfer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "signals.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
// After a cancel the library ends with the chunk in hand: milliseconds on a
// logger that answers. One still copying after this long waits for a logger
// that stopped answering.
constexpr auto kCopyEndWait = std::chrono::seconds(5);

int VKT_CALL Told(void* context, std::uint64_t held, std::uint64_t total) {
    auto& watch = *static_cast<CopyWatch*>(context);
    watch.total.store(total);
    watch.held.store(held);
    watch.told.store(true);
    if (held == 0) watch.startedOver.store(true);  // told only when a resume starts over
    return 0;
}

}  // namespace

TransferResult Transfer(const Logger& logger, int number, const PartFile& part, std::uint64_t offset,
                        CopyWatch& watch) {
    watch.held.store(offset);
    std::uint64_t held = offset;
    const vktl_status status =
        vktl_download_fd(logger.get(), number, part.Descriptor(), offset, Told, &watch, watch.Token(), &held);
    watch.held.store(held);
    const bool startedOver = status == VKTL_RESTARTED || watch.startedOver.load();
    return {status == VKTL_RESTARTED ? VKTL_OK : status, held, startedOver};
}

TransferResult WatchedTransfer(const Logger& logger, int number, const PartFile& part, std::uint64_t offset,
                               TransferListener& listener) {
    CopyWatch watch;
    std::mutex lock;
    std::condition_variable endedNow;
    bool ended = false;
    TransferResult result {VKTL_CANCELLED, offset};
    std::thread copier = StartWorker([&] {
        const TransferResult done = Transfer(logger, number, part, offset, watch);
        std::lock_guard<std::mutex> guard(lock);
        result = done;
        ended = true;
        endedNow.notify_one();
    });
    Clock::time_point cancelled {};
    std::unique_lock<std::mutex> guard(lock);
    while (!ended) {
        guard.unlock();
        if (!watch.Cancelled() && SignalCame()) {
            watch.Cancel();
            cancelled = Clock::now();
            listener.Cancelling();
        }
        if (watch.Cancelled() && Clock::now() - cancelled > kCopyEndWait) listener.Abandon(watch.held.load());
        if (!watch.Cancelled() && watch.told) listener.Progress(watch.held.load());
        guard.lock();
        // The signals reach this thread, which looks at their flag at every poll.
        endedNow.wait_for(guard, kPoll, [&] { return ended; });
    }
    guard.unlock();
    copier.join();
    return result;
}

}  // namespace vkt
