// The emulated logger that stops answering: a hang planned at a command
// wrapper, a data transfer, a status wrapper or after some data bytes holds
// that transfer (and every later one) without an answer, on the device's own
// clock; after its time it serves the held transfer as if it had come then,
// after a reset the held transfer fails and the next command is served
// byte-exact. A phase error reports status 2.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger_device.h"
#include "sim_logger.h"
#include "bulk_only_wire.h"

namespace {

using vkt::sim::FaultPlan;
using vkt::sim::HangOutcome;
using vkt::sim::kIoctlBulk;
using vkt::sim::kIoctlResetPipe;
using vkt::sim::LoggerDevice;
using vkt::sim::TransferKind;
using vkt::test::PatternVolume;
using Bytes = std::vector<std::uint8_t>;
using vkt::test::Read10Wrapper;

constexpr std::int64_t kSecond = 1'000'000'000;

// The device's clock: stands still until the test moves it.
class TestClock final : public vkt::sim::PacingClock {
public:
    std::int64_t NowNanoseconds() override { return now_.load(); }
    void SleepUntil(std::int64_t deadline) override {
        if (now_.load() < deadline) now_.store(deadline);
    }
    void Pass(std::int64_t ns) { now_.fetch_add(ns); }

private:
    std::atomic<std::int64_t> now_{kSecond};
};

Bytes Expected(std::uint32_t lba, std::size_t from, std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = PatternVolume::ByteAt(lba * 512ull + from + i);
    return bytes;
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One transfer of a READ(10) as the host makes it: step 0 the wrapper, 1 and
// 2 the data, 3 the status wrapper.
struct Transfer {
    std::uint32_t pipe;
    Bytes buffer;
};

Transfer Step(int step, std::uint32_t lba, std::uint32_t tag) {
    if (step == 0) return {0, Read10Wrapper(lba, tag, 2)};
    return {1, Bytes(step == 3 ? 13 : 512)};
}

// Checks what step `step` of the READ(10) of `lba` returned.
void ExpectServed(int step, std::uint32_t lba, std::uint32_t tag, bool ok, const Bytes& buffer,
                  std::uint32_t moved, std::uint8_t status = 0) {
    ASSERT_TRUE(ok) << "step " << step;
    if (step == 0) {
        EXPECT_EQ(moved, 31u);
    } else if (step < 3) {
        ASSERT_EQ(moved, 512u) << "step " << step;
        EXPECT_EQ(buffer, Expected(lba, (step - 1) * 512u, 512)) << "step " << step;
    } else {
        ASSERT_EQ(moved, 13u);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes({'U', 'S', 'B', 'S'}));
        EXPECT_EQ(Le32(buffer, 4), tag);
        EXPECT_EQ(Le32(buffer, 8), 0u);  // residue
        EXPECT_EQ(buffer[12], status);
    }
}

class HangTest : public testing::Test {
protected:
    HangTest() : device_(std::make_shared<PatternVolume>(64), clock_) {}

    // Steps of the READ(10) served without a hang.
    void Serve(int from, int to, std::uint32_t lba, std::uint32_t tag) {
        for (int step = from; step < to; ++step) {
            Transfer t = Step(step, lba, tag);
            std::uint32_t moved = 0;
            const bool ok = device_.Control(kIoctlBulk, t.pipe, t.buffer.data(),
                                            static_cast<std::uint32_t>(t.buffer.size()), &moved);
            ExpectServed(step, lba, tag, ok, t.buffer, moved);
        }
    }
    // A whole READ(10) served byte-exact: the logger answers again.
    void ServeWhole(std::uint32_t lba, std::uint32_t tag) { Serve(0, 4, lba, tag); }

    // Step `step` made by another thread, which waits while the hang holds it.
    struct Waiting {
        Transfer transfer;
        std::uint32_t moved = 0;
        std::future<bool> done;
    };
    std::unique_ptr<Waiting> StartWaiting(int step, std::uint32_t lba, std::uint32_t tag) {
        auto w = std::make_unique<Waiting>();
        w->transfer = Step(step, lba, tag);
        Waiting* p = w.get();
        p->done = std::async(std::launch::async, [this, p] {
            return device_.Control(kIoctlBulk, p->transfer.pipe, p->transfer.buffer.data(),
                                   static_cast<std::uint32_t>(p->transfer.buffer.size()), &p->moved);
        });
        return w;
    }
    // The waiting call has no answer yet: nothing the test does makes it
    // come until the hang ends, so a short look cannot pass by luck.
    static bool StillWaiting(Waiting& w) {
        return w.done.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }
    static bool Answered(Waiting& w) {
        return w.done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    TestClock clock_;
    LoggerDevice device_;
};

// Where a hang begins in a READ(10) of two 512-byte data transfers.
struct HangCase {
    std::string name;
    std::function<void(FaultPlan&, FaultPlan::HangTime)> plan;
    int heldStep;  // the transfer of the READ(10) that gets no answer
};

std::vector<HangCase> HangCases() {
    using K = TransferKind;
    return {
        {"at the command wrapper", [](FaultPlan& f, auto t) { f.HangAtTransfer(1, K::Cbw, t); }, 0},
        {"at the first data transfer", [](FaultPlan& f, auto t) { f.HangAtTransfer(1, K::Data, t); }, 1},
        {"at the second data transfer", [](FaultPlan& f, auto t) { f.HangAtTransfer(2, K::Data, t); }, 2},
        {"at the status wrapper", [](FaultPlan& f, auto t) { f.HangAtTransfer(1, K::Csw, t); }, 3},
        {"at the third transfer of any kind", [](FaultPlan& f, auto t) { f.HangAtTransfer(3, std::nullopt, t); }, 2},
        {"after 0 data bytes", [](FaultPlan& f, auto t) { f.HangAfterBytes(0, t); }, 1},
        {"after 512 data bytes", [](FaultPlan& f, auto t) { f.HangAfterBytes(512, t); }, 2},
        {"after 700 data bytes", [](FaultPlan& f, auto t) { f.HangAfterBytes(700, t); }, 2},
    };
}

TEST_F(HangTest, ForATimeTheHeldTransferIsServedWhenTheTimeHasPassed) {
    for (const HangCase& c : HangCases()) {
        SCOPED_TRACE(c.name);
        const std::uint32_t lba = 7, tag = 0x100;
        c.plan(device_.Faults(), 2 * kSecond);
        Serve(0, c.heldStep, lba, tag);
        auto held = StartWaiting(c.heldStep, lba, tag);
        ASSERT_TRUE(StillWaiting(*held));
        // Any transfer that comes meanwhile gets no answer either.
        std::optional<std::uint64_t> hang;
        Bytes probe(13);
        std::uint32_t moved = 0;
        EXPECT_FALSE(device_.TryControl(kIoctlBulk, 1, probe.data(), 13, &moved, 0, &hang));
        ASSERT_TRUE(hang);
        EXPECT_EQ(device_.HeldOutcome(*hang), HangOutcome::Hung);
        clock_.Pass(2 * kSecond - 1);
        EXPECT_TRUE(StillWaiting(*held));
        clock_.Pass(1);
        ASSERT_TRUE(Answered(*held));
        ExpectServed(c.heldStep, lba, tag, held->done.get(), held->transfer.buffer, held->moved);
        EXPECT_EQ(device_.HeldOutcome(*hang), HangOutcome::OverByTime);
        Serve(c.heldStep + 1, 4, lba, tag);
        ServeWhole(9, 0x101);
        EXPECT_EQ(device_.HostProtocolErrors(), 0) << testing::PrintToString(device_.HostProtocolErrorLog());
    }
}

TEST_F(HangTest, UntilAResetTheHeldTransferFailsAndTheNextCommandIsServed) {
    // The reset: the Bulk-Only reset, or a pipe reset as the socket's host
    // makes it; the host's recovery then clears both pipes.
    const std::vector<std::pair<std::string, std::function<void()>>> resets = {
        {"Bulk-Only reset", [this] { device_.BulkOnlyReset(); }},
        {"reset of pipe 1", [this] {
             std::uint32_t moved = 0;
             EXPECT_TRUE(device_.Control(kIoctlResetPipe, 1, nullptr, 0, &moved));
         }},
    };
    std::uint32_t tag = 0x200;
    for (const auto& [resetName, reset] : resets) {
        for (const HangCase& c : HangCases()) {
            SCOPED_TRACE(c.name + ", " + resetName);
            ++tag;
            c.plan(device_.Faults(), std::nullopt);
            Serve(0, c.heldStep, 3, tag);
            auto held = StartWaiting(c.heldStep, 3, tag);
            ASSERT_TRUE(StillWaiting(*held));
            clock_.Pass(3600 * kSecond);  // time does not end it
            EXPECT_TRUE(StillWaiting(*held));
            EXPECT_TRUE(device_.Faults().Hung(clock_.NowNanoseconds()));
            reset();
            ASSERT_TRUE(Answered(*held));
            EXPECT_FALSE(held->done.get());
            EXPECT_EQ(held->moved, 0u);
            std::uint32_t moved = 0;
            for (std::uint32_t pipe : {0u, 1u}) EXPECT_TRUE(device_.Control(kIoctlResetPipe, pipe, nullptr, 0, &moved));
            ServeWhole(11, tag + 1000);
        }
    }
    // A hang and its reset are no mistake of the host's.
    EXPECT_EQ(device_.HostProtocolErrors(), 0) << testing::PrintToString(device_.HostProtocolErrorLog());
}

TEST_F(HangTest, AnAbandonedTransferIsNeverServed) {
    device_.Faults().HangAtTransfer(1, TransferKind::Data, kSecond);
    Serve(0, 1, 5, 0x300);
    Bytes buffer(512);
    std::uint32_t moved = 0;
    int asked = 0;
    const auto answered =
        device_.ControlWaiting(kIoctlBulk, 1, buffer.data(), 512, &moved, 0, [&] { return ++asked == 3; });
    EXPECT_FALSE(answered.has_value());
    EXPECT_EQ(moved, 0u);
    clock_.Pass(kSecond);
    // The host makes the transfer again: the data phase starts at its first byte.
    Serve(1, 4, 5, 0x300);
}

TEST_F(HangTest, PhaseErrorReportsStatus2OnTheNthStatusWrapper) {
    auto& faults = device_.Faults();
    EXPECT_FALSE(faults.PhaseErrorAt(0));
    EXPECT_FALSE(faults.HangAtTransfer(0, std::nullopt, std::nullopt));
    ASSERT_TRUE(faults.PhaseErrorAt(2));
    ServeWhole(1, 0x400);
    Serve(0, 3, 2, 0x401);
    Bytes csw(13);
    std::uint32_t moved = 0;
    const bool ok = device_.Control(kIoctlBulk, 1, csw.data(), 13, &moved);
    ExpectServed(3, 2, 0x401, ok, csw, moved, 2);
    ServeWhole(3, 0x402);  // once only
}

TEST_F(HangTest, ClearDropsAHangNotYetBegun) {
    device_.Faults().HangAtTransfer(1, TransferKind::Csw, std::nullopt);
    device_.Faults().Clear();
    ServeWhole(4, 0x500);
    EXPECT_EQ(device_.Faults().HangsBegun(), 0u);
}

}  // namespace
