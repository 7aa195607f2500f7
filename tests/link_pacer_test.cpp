// The emulated USB link: the modelled wire time of what the logger served,
// and pacing against absolute deadlines on a clock of the test's own, so that
// nothing here depends on how the machine sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_pacer.h"
#include "logger_device.h"
#include "sim_logger.h"

namespace {

using vkt::sim::LinkModel;
using vkt::sim::LinkPacer;
using vkt::sim::LoggerDevice;

// Time stands still until the pacer sleeps; each sleep wakes `late` after
// its deadline (or `late` before it, the first time, when `early` is set).
class FakeClock final : public vkt::sim::PacingClock {
public:
    explicit FakeClock(std::int64_t late, bool early = false) : late_(late), early_(early) {}
    std::int64_t NowNanoseconds() override { return now_; }
    void SleepUntil(std::int64_t deadline) override {
        sleeps_.push_back(deadline);
        const bool wakeEarly = early_ && sleeps_.size() == 1;
        now_ = std::max(now_, wakeEarly ? deadline - late_ : deadline + late_);
    }
    void Pass(std::int64_t ns) { now_ += ns; }
    std::int64_t now_ = 1'000'000'000;
    std::vector<std::int64_t> sleeps_;

private:
    std::int64_t late_;
    bool early_;
};

double Cost(const LinkModel& model, std::uint64_t calls, std::uint64_t bytes) {
    return calls * model.latencyMicroseconds * 1e-6 + bytes / model.bytesPerSecond;
}

// A sector read of `sectors` straight at the device: wrapper, data, status.
std::uint64_t Read10(LoggerDevice& device, std::uint32_t lba, std::uint16_t sectors) {
    std::uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
    const std::uint32_t length = sectors * 512u;
    for (int i = 0; i < 4; ++i) cbw[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    cbw[12] = 0x80;
    cbw[14] = 12;
    cbw[15] = 0x28;
    cbw[17] = static_cast<std::uint8_t>(lba >> 24);
    cbw[18] = static_cast<std::uint8_t>(lba >> 16);
    cbw[19] = static_cast<std::uint8_t>(lba >> 8);
    cbw[20] = static_cast<std::uint8_t>(lba);
    cbw[22] = static_cast<std::uint8_t>(sectors >> 8);
    cbw[23] = static_cast<std::uint8_t>(sectors);
    std::vector<std::uint8_t> data(length), csw(16);
    std::uint32_t a = 0, b = 0, c = 0;
    EXPECT_TRUE(device.Control(vkt::sim::kIoctlBulk, 0, cbw, 31, &a));
    EXPECT_TRUE(device.Control(vkt::sim::kIoctlBulk, 1, data.data(), length, &b));
    EXPECT_TRUE(device.Control(vkt::sim::kIoctlBulk, 1, csw.data(), 16, &c));
    EXPECT_EQ(csw[12], 0);
    return std::uint64_t{a} + b + c;
}

// Back to back, as a download's reads come: the figures are the sum of the
// calls' costs, and the late wake-ups do not add up: at the end the clock
// stands at the modelled time plus at most the lateness of one sleep.
TEST(LinkPacer, ADownloadTakesExactlyItsModelledWireTime) {
    for (const LinkModel model : {vkt::sim::kUsb2HighSpeed, LinkModel{1e6, 0}, LinkModel{3e8, 1000}}) {
        SCOPED_TRACE(model.bytesPerSecond);
        FakeClock clock(/*late=*/40'000);
        LoggerDevice device(std::make_shared<vkt::test::PatternVolume>(4096), clock);
        device.SetLink(model);
        const std::int64_t start = clock.now_;
        std::uint64_t bytes = 0;
        for (std::uint32_t lba = 0; lba + 110 <= 4096; lba += 110) bytes += Read10(device, lba, 110);
        bytes += Read10(device, 4070, 26);  // the last, shorter chunk
        const std::uint64_t calls = 3 * (4096 / 110 + 1);

        const auto figures = device.Link();
        EXPECT_EQ(figures.calls, calls);
        EXPECT_EQ(figures.bytes, bytes);
        EXPECT_EQ(bytes, 4096u * 512 + 31 * (calls / 3) + 13 * (calls / 3));
        EXPECT_NEAR(figures.modelledSeconds, Cost(model, calls, bytes), 1e-12);

        // The deadlines slept to never go back, and the clock ends at the
        // modelled time after the start with at most one lateness on top (a
        // call due before the last late wake-up needs no sleep).
        ASSERT_FALSE(clock.sleeps_.empty());
        EXPECT_TRUE(std::is_sorted(clock.sleeps_.begin(), clock.sleeps_.end()));
        const double modelledNs = Cost(model, calls, bytes) * 1e9;
        EXPECT_GE(static_cast<double>(clock.now_ - start), modelledNs);
        EXPECT_LE(static_cast<double>(clock.now_ - start), modelledNs + 40'000 + 1.0);
    }
}

// The host's own idle time is not wire time: a call asked after a pause
// starts then, and one that wakes early is slept again until its deadline.
TEST(LinkPacer, IdleHostAndEarlyWakeUps) {
    const LinkModel model{40e6, 125};
    FakeClock clock(/*late=*/10'000, /*early=*/true);
    LinkPacer pacer(clock);
    pacer.SetModel(model);
    auto first = pacer.Book(4000);  // 125 us + 100 us
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, clock.now_ + 225'000);
    pacer.WaitUntil(*first);
    ASSERT_EQ(clock.sleeps_.size(), 2u);  // woke 10 us early, slept again
    EXPECT_GE(clock.now_, *first);
    clock.Pass(5'000'000);  // the host writes its file
    const std::int64_t asked = clock.now_;
    auto second = pacer.Book(0);
    ASSERT_TRUE(second);
    // Its lateness of 10 us is made up; the pause is not charged.
    EXPECT_EQ(*second, asked - 10'000 + 125'000);
    pacer.WaitUntil(*second);
    EXPECT_GE(clock.now_, *second);
    EXPECT_NEAR(pacer.Figures().modelledSeconds, Cost(model, 2, 4000), 1e-12);
}

// No reply leaves before its deadline, however late or early the sleeps wake.
TEST(LinkPacer, NoReplyLeavesBeforeItsDeadline) {
    for (const std::int64_t late : {0, 1'000, 300'000}) {
        for (const bool early : {false, true}) {
            FakeClock clock(late, early);
            LinkPacer pacer(clock);
            pacer.SetModel(vkt::sim::kUsb2HighSpeed);
            std::int64_t last = 0;
            for (std::uint32_t bytes : {31u, 56320u, 13u, 31u, 0u, 512u, 13u}) {
                auto due = pacer.Book(bytes);
                ASSERT_TRUE(due);
                EXPECT_GE(*due, last);
                pacer.WaitUntil(*due);
                EXPECT_GE(clock.now_, *due);
                last = *due;
            }
        }
    }
}

TEST(LinkPacer, WithoutAModelCallsAreCountedButNotPaced) {
    FakeClock clock(0);
    LinkPacer pacer(clock);
    EXPECT_FALSE(pacer.Book(512));
    EXPECT_FALSE(pacer.Book(13));
    auto figures = pacer.Figures();
    EXPECT_EQ(figures.calls, 2u);
    EXPECT_EQ(figures.bytes, 525u);
    EXPECT_EQ(figures.modelledSeconds, 0.0);
    EXPECT_TRUE(clock.sleeps_.empty());
    EXPECT_EQ(vkt::sim::FormatLinkFigures({12345, 268435456, 6.8125}),
              "link: 12345 calls, 268435456 bytes, modelled 6.812 s");
}

TEST(LinkPacer, ModelsFromTheCommandLine) {
    struct Case {
        const char* text;
        std::optional<LinkModel> model;
    };
    const std::vector<Case> cases = {
        {"usb2", LinkModel{40e6, 125}}, {"40e6:125", LinkModel{40e6, 125}}, {"1000000:0", LinkModel{1e6, 0}},
        {"2.5e8:1000", LinkModel{2.5e8, 1000}},
        {"", std::nullopt}, {"usb3", std::nullopt}, {"0:125", std::nullopt}, {"-4e7:125", std::nullopt},
        {"4e7", std::nullopt}, {"4e7:", std::nullopt}, {":125", std::nullopt}, {"4e7:1.5", std::nullopt},
        {"4e7:-1", std::nullopt}, {"nan:1", std::nullopt}, {"inf:1", std::nullopt}, {"4e7x:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto model = vkt::sim::ParseLinkModel(c.text);
        ASSERT_EQ(model.has_value(), c.model.has_value());
        if (!model) continue;
        EXPECT_EQ(model->bytesPerSecond, c.model->bytesPerSecond);
        EXPECT_EQ(model->latencyMicroseconds, c.model->latencyMicroseconds);
    }
}

}  // namespace
