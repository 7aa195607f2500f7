// Faults planned by call: each kind lands on exactly the k-th driver call
// after the mark, with the effect its description promises, and on no other.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/device_channel.h"
#include "sim_logger.h"

namespace {

using vkt::sim::FaultKind;
using vkt::sim::LandedFault;
using vkt::sim::TraceEntry;
using Trace = std::vector<TraceEntry>;
using Bytes = std::vector<std::uint8_t>;

// One sector read through the library's channel: READ CAPACITY (calls 1 to
// 3: wrapper, data, status) and READ(10) (calls 4 to 6).
constexpr std::uint64_t kCalls = 6;

class FaultPlanTest : public vkt::test::LoggerTest {
protected:
    // A fresh logger and channel; the read's driver calls are counted from
    // the mark, the channel's pipe resets before it.
    vkt::sim::LoggerDevice& Fresh() {
        loggers_.clear();
        logger_ = &Plug(0, std::make_shared<vkt::test::PatternVolume>(64));
        channel_ = std::make_unique<vkt::DeviceChannel>();
        EXPECT_TRUE(channel_->Open());
        logger_->device().ClearTrace();
        logger_->device().Faults().Mark();
        return logger_->device();
    }
    bool ReadSector() {
        Bytes buffer(512);
        return channel_->ReadSectors(0, 3, 1, buffer.data());
    }

    vkt::test::SimLogger* logger_ = nullptr;
    std::unique_ptr<vkt::DeviceChannel> channel_;
};

TEST_F(FaultPlanTest, CallsAreCountedFromTheMark) {
    auto& device = Fresh();
    auto& faults = device.Faults();
    EXPECT_EQ(faults.CallsSinceMark(), 0u);
    EXPECT_FALSE(faults.InjectAtCall(0, FaultKind::CallFails));  // calls count from 1
    ASSERT_TRUE(ReadSector());
    EXPECT_EQ(faults.CallsSinceMark(), kCalls);
    EXPECT_EQ(device.Trace().size(), kCalls);
    EXPECT_FALSE(faults.InjectAtCall(kCalls, FaultKind::CallFails));  // already past
    // A fault planned before the mark is dropped with it.
    ASSERT_TRUE(faults.InjectAtCall(kCalls + 1, FaultKind::CallFails));
    faults.Mark();
    EXPECT_EQ(faults.CallsSinceMark(), 0u);
    ASSERT_TRUE(ReadSector());
    EXPECT_TRUE(faults.Landed().empty());
}

TEST_F(FaultPlanTest, EachKindLandsOnExactlyCallK) {
    using Check = std::function<void(const Trace&, std::size_t at)>;
    const auto failed = [](const Trace& t, std::size_t at) {
        EXPECT_FALSE(t[at].ok);
        EXPECT_EQ(t[at].transferred, 0u);
    };
    const auto statusByte1 = [](const Trace& t, std::size_t at) {
        ASSERT_EQ(t[at].data.size(), 13u);
        EXPECT_EQ(Bytes(t[at].data.begin(), t[at].data.begin() + 4), Bytes({'U', 'S', 'B', 'S'}));
        EXPECT_EQ(t[at].data[12], 1);
    };
    const auto usbx = [](const Trace& t, std::size_t at) {
        ASSERT_EQ(t[at].data.size(), 13u);
        EXPECT_EQ(Bytes(t[at].data.begin(), t[at].data.begin() + 4), Bytes({'U', 'S', 'B', 'X'}));
        EXPECT_EQ(t[at].data[12], 0);
    };
    const auto moved = [](std::uint32_t bytes) {
        return [bytes](const Trace& t, std::size_t at) {
            EXPECT_TRUE(t[at].ok);
            EXPECT_EQ(t[at].transferred, bytes);
        };
    };
    struct Case {
        FaultKind kind;
        std::uint64_t k;
        const char* call;
        Check effect;
    };
    const std::vector<Case> cases = {
        {FaultKind::CallFails, 1, "READ CAPACITY wrapper", failed},
        {FaultKind::CallFails, 5, "READ(10) data", failed},
        {FaultKind::CallFails, 6, "READ(10) status", failed},
        {FaultKind::ShortTransfer, 2, "READ CAPACITY data", moved(4)},
        {FaultKind::ShortTransfer, 4, "READ(10) wrapper", moved(30)},
        {FaultKind::ShortTransfer, 5, "READ(10) data", moved(256)},
        {FaultKind::ShortTransfer, 6, "READ(10) status", moved(12)},
        {FaultKind::CswStatus1, 3, "READ CAPACITY status", statusByte1},
        {FaultKind::CswStatus1, 6, "READ(10) status", statusByte1},
        {FaultKind::CswBadSignature, 3, "READ CAPACITY status", usbx},
        {FaultKind::StallDataPhase, 2, "READ CAPACITY data", failed},
        {FaultKind::StallDataPhase, 5, "READ(10) data",
         [&](const Trace& t, std::size_t at) {
             failed(t, at);
             // The host resets pipe 1, reads status 1 and asks for the sense;
             // its retry then reads the sector.
             ASSERT_GT(t.size(), at + 2);
             EXPECT_EQ(t[at + 1].code, vkt::sim::kIoctlResetPipe);
             EXPECT_EQ(t[at + 2].data.at(12), 1);
         }},
        {FaultKind::Unplug, 4, "READ(10) wrapper",
         [&](const Trace& t, std::size_t at) {
             for (std::size_t i = at; i < t.size(); ++i) EXPECT_FALSE(t[i].ok) << "call " << i + 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + ", kind " + std::to_string(static_cast<int>(c.kind)));
        auto& device = Fresh();
        // Most of these faults leave the host out of step with the logger.
        logger_->ExpectHostProtocolErrors("faults the host is not built to recover from");
        ASSERT_TRUE(device.Faults().InjectAtCall(c.k, c.kind));
        ReadSector();  // what the host makes of the fault is not the subject here
        const Trace trace = device.Trace();
        ASSERT_GE(trace.size(), c.k);
        for (std::size_t i = 0; i < trace.size(); ++i) {
            if (i + 1 == c.k) EXPECT_EQ(trace[i].fault, c.kind);
            else EXPECT_FALSE(trace[i].fault.has_value()) << "call " << i + 1;
        }
        for (std::size_t i = 0; i + 1 < c.k; ++i) EXPECT_TRUE(trace[i].ok) << "call " << i + 1;
        c.effect(trace, c.k - 1);
        const auto landed = device.Faults().Landed();
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].call, c.k);
        EXPECT_EQ(landed[0].kind, c.kind);
        EXPECT_EQ(device.Unplugged(), c.kind == FaultKind::Unplug);
    }
}

// A fault that does not fit its call is used up without effect.
TEST_F(FaultPlanTest, AFaultThatDoesNotFitItsCallDoesNotLand) {
    struct Case {
        FaultKind kind;
        std::uint64_t k;
    };
    for (const Case& c : {Case{FaultKind::CswStatus1, 4}, Case{FaultKind::CswBadSignature, 5},
                          Case{FaultKind::StallDataPhase, 3}, Case{FaultKind::StallDataPhase, 1}}) {
        SCOPED_TRACE(c.k);
        auto& device = Fresh();
        ASSERT_TRUE(device.Faults().InjectAtCall(c.k, c.kind));
        EXPECT_TRUE(ReadSector());
        EXPECT_EQ(device.Faults().CallsSinceMark(), kCalls);
        EXPECT_TRUE(device.Faults().Landed().empty());
        for (const auto& entry : device.Trace()) EXPECT_FALSE(entry.fault.has_value());
    }
}

}  // namespace
