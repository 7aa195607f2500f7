// The emulated logger's Bulk-Only target as a host meets it: invalid
// wrappers stall until the reset recovery, wrappers that cannot be carried out
// end with status 1 and tell why, and every mistake of the host's is counted.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger_device.h"
#include "sim_logger.h"

namespace {

using vkt::sim::kIoctlBulk;
using vkt::sim::kIoctlResetPipe;
using vkt::sim::LoggerDevice;
using Bytes = std::vector<std::uint8_t>;

Bytes Cbw(std::uint32_t length, std::uint8_t flags, std::uint8_t lun, Bytes block, std::uint8_t blockLength = 12,
          std::uint32_t tag = 0x01020304) {
    Bytes cbw = {'U', 'S', 'B', 'C'};
    for (std::uint32_t v : {tag, length})
        for (int i = 0; i < 4; ++i) cbw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    cbw.insert(cbw.end(), {flags, lun, blockLength});
    block.resize(16, 0);
    cbw.insert(cbw.end(), block.begin(), block.end());
    return cbw;
}

// The host's side of the wires, one driver call each.
class Wire {
public:
    explicit Wire(LoggerDevice& device) : device_(device) {}
    bool Out(Bytes bytes) {
        std::uint32_t n = 0;
        return device_.Control(kIoctlBulk, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n);
    }
    // Bytes read from pipe 1; nullopt when the call failed.
    std::optional<Bytes> In(std::uint32_t length, std::uint32_t pipe = 1) {
        Bytes buffer(length);
        std::uint32_t n = 0;
        if (!device_.Control(kIoctlBulk, pipe, buffer.data(), length, &n)) return std::nullopt;
        buffer.resize(n);
        return buffer;
    }
    bool Reset(std::uint32_t pipe) {
        std::uint32_t n = 0;
        return device_.Control(kIoctlResetPipe, pipe, nullptr, 0, &n);
    }
    // A whole CHECK LUNS command; true when its status wrapper says 0.
    bool CheckLuns() {
        if (!Out(Cbw(1, 0x80, 0, {0xD1}))) return false;
        auto data = In(1);
        auto csw = In(16);
        return data && data->size() == 1 && csw && csw->size() == 13 && (*csw)[12] == 0;
    }

private:
    LoggerDevice& device_;
};

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(BulkOnlyTarget, AnInvalidWrapperStallsBothPipesUntilTheInPipeIsReset) {
    struct Case {
        const char* name;
        Bytes wrapper;
    };
    Bytes badSignature = Cbw(1, 0x80, 0, {0xD1});
    badSignature[3] = 'X';
    Bytes tooLong = Cbw(1, 0x80, 0, {0xD1});
    tooLong.push_back(0);
    Bytes tooShort = Cbw(1, 0x80, 0, {0xD1});
    tooShort.pop_back();
    const std::vector<Case> cases = {
        {"30 bytes", tooShort},
        {"32 bytes", tooLong},
        {"signature USBX", badSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerDevice device(std::make_shared<vkt::sim::ZeroVolume>(64));
        Wire wire(device);
        EXPECT_TRUE(wire.Out(c.wrapper));  // the bytes are taken, then the target stalls
        EXPECT_EQ(device.HostProtocolErrors(), 1);
        EXPECT_FALSE(wire.In(16));
        EXPECT_FALSE(wire.Out(Cbw(1, 0x80, 0, {0xD1})));
        EXPECT_TRUE(wire.Reset(2));  // not the recovery
        EXPECT_FALSE(wire.In(16));
        EXPECT_TRUE(wire.Reset(1));
        EXPECT_TRUE(wire.CheckLuns());
        EXPECT_EQ(device.HostProtocolErrors(), 1);
    }
}

// Wrappers that arrive whole but cannot be carried out: the in pipe stalls,
// and after its reset the status wrapper reports 1 with the whole length as
// residue and REQUEST SENSE tells why. Only the host's contradictions count
// as its errors; a read beyond the volume or an unknown command is a fair
// question with a negative answer.
TEST(BulkOnlyTarget, WrappersThatCannotBeCarriedOutEndWithStatus1AndSense) {
    struct Case {
        const char* name;
        Bytes wrapper;
        std::uint8_t senseKey, asc;
        int hostErrors;
    };
    const std::vector<Case> cases = {
        {"logical unit 1 of 1", Cbw(1, 0x80, 1, {0xD1}), 0x05, 0x25, 1},
        {"reserved flag bit", Cbw(1, 0xC0, 0, {0xD1}), 0x05, 0x24, 1},
        {"block length 0", Cbw(1, 0x80, 0, {0xD1}, 0), 0x05, 0x24, 1},
        {"block length 17", Cbw(1, 0x80, 0, {0xD1}, 17), 0x05, 0x24, 1},
        {"vendor read sent as data out", Cbw(512, 0x00, 0, {0xD3}), 0x05, 0x24, 1},
        {"no data phase", Cbw(0, 0x80, 0, {0x25}), 0x05, 0x24, 1},
        {"READ(10) of 2 sectors in a wrapper of 512 bytes", Cbw(512, 0x80, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 2}),
         0x05, 0x24, 1},
        {"READ(10) beyond the volume", Cbw(1024, 0x80, 0, {0x28, 0, 0, 0, 0, 63, 0, 0, 2}), 0x05, 0x21, 0},
        {"unknown command", Cbw(36, 0x80, 0, {0x12}), 0x05, 0x20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerDevice device(std::make_shared<vkt::sim::ZeroVolume>(64));
        Wire wire(device);
        ASSERT_TRUE(wire.Out(c.wrapper));
        EXPECT_FALSE(wire.In(512));  // stalled
        EXPECT_FALSE(wire.In(16));   // still stalled
        ASSERT_TRUE(wire.Reset(1));
        auto csw = wire.In(16);
        ASSERT_TRUE(csw);
        ASSERT_EQ(csw->size(), 13u);
        EXPECT_EQ(Bytes(csw->begin(), csw->begin() + 4), Bytes({'U', 'S', 'B', 'S'}));
        EXPECT_EQ(Le32(*csw, 4), 0x01020304u);            // the wrapper's tag
        EXPECT_EQ(Le32(*csw, 8), Le32(c.wrapper, 8));     // nothing moved
        EXPECT_EQ((*csw)[12], 1);
        ASSERT_TRUE(wire.Out(Cbw(18, 0x80, 0, {0x03, 0, 0, 0, 18})));
        auto sense = wire.In(18);
        ASSERT_TRUE(sense);
        ASSERT_EQ(sense->size(), 18u);
        EXPECT_EQ((*sense)[2], c.senseKey);
        EXPECT_EQ((*sense)[12], c.asc);
        ASSERT_TRUE(wire.In(16));
        EXPECT_TRUE(wire.CheckLuns());
        EXPECT_EQ(device.HostProtocolErrors(), c.hostErrors);
    }
}

// Each mistake is counted once, named, and the target carries on as a
// tolerant controller would.
TEST(BulkOnlyTarget, HostMistakesAreCountedAndNamed) {
    struct Case {
        const char* name;
        std::function<void(Wire&)> mistake;
        const char* logged;  // part of the error's description
    };
    const std::vector<Case> cases = {
        {"wrapper in the data phase",
         [](Wire& w) {
             w.Out(Cbw(1, 0x80, 0, {0xD1}));
             w.CheckLuns();
         },
         "data in stage"},
        {"wrapper instead of the status read",
         [](Wire& w) {
             w.Out(Cbw(1, 0x80, 0, {0xD1}));
             w.In(1);
             w.CheckLuns();
         },
         "status stage"},
        {"status read without a command", [](Wire& w) { EXPECT_FALSE(w.In(16)); }, "nothing to send"},
        {"status read into 8 bytes",
         [](Wire& w) {
             w.Out(Cbw(1, 0x80, 0, {0xD1}));
             w.In(1);
             w.In(8);
         },
         "fewer than 13 bytes"},
        {"data on pipe 2", [](Wire& w) { EXPECT_FALSE(w.In(16, 2)); }, "pipe 2"},
        {"reset of pipe 3", [](Wire& w) { EXPECT_FALSE(w.Reset(3)); }, "pipe 3"},
        {"frame longer than its wrapper",
         [](Wire& w) {
             w.Out(Cbw(7, 0x00, 0, {0xD2}));
             w.Out(Bytes(8, 0));
             w.In(16);
         },
         "longer than its wrapper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerDevice device(std::make_shared<vkt::sim::ZeroVolume>(64));
        Wire wire(device);
        c.mistake(wire);
        EXPECT_EQ(device.HostProtocolErrors(), 1);
        auto log = device.HostProtocolErrorLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
        EXPECT_TRUE(wire.CheckLuns());
        EXPECT_EQ(device.HostProtocolErrors(), 1);
    }
}

class HostErrorCheckTest : public vkt::test::LoggerTest {};

// A logger that saw a host error fails the test when it goes, unless the test
// said it provokes them.
TEST_F(HostErrorCheckTest, ALoggerReportsHostErrorsWhenItGoes) {
    EXPECT_NONFATAL_FAILURE(
        {
            vkt::test::SimLogger logger(0, std::make_shared<vkt::sim::ZeroVolume>(64));
            std::uint8_t buffer[16];
            std::uint32_t n = 0;
            logger.device().Control(kIoctlBulk, 1, buffer, sizeof buffer, &n);
        },
        "read on the in pipe with nothing to send");
    vkt::test::SimLogger logger(0, std::make_shared<vkt::sim::ZeroVolume>(64));
    logger.ExpectHostProtocolErrors("a status read without a command");
    std::uint8_t buffer[16];
    std::uint32_t n = 0;
    logger.device().Control(kIoctlBulk, 1, buffer, sizeof buffer, &n);
    EXPECT_EQ(logger.device().HostProtocolErrors(), 1);
}

}  // namespace
