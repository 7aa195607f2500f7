// The emulated USB logger that stops answering, met through libusb directly
// with libusb's own time limits: a URB the hang holds stays pending (a
// transfer times out and libusb discards it), every later one too, until the
// Bulk-Only reset recovery (class request 0xFF, then CLEAR_HALT of both bulk
// pipes); or, hung for a time, the transfer completes late. Either way the
// next READ(10) is served byte-exact.
//
// The testbed redirects /sys and /dev for the whole process: an executable
// of its own, linked with umockdev's preload.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_logger.h"
#include "usb_logger.h"
#include "bulk_only_wire.h"

namespace {

using vkt::sim::TransferKind;
using vkt::test::PatternVolume;
using vkt::test::UsbLogger;
using vkt::test::UsbTestbed;
using Bytes = std::vector<std::uint8_t>;
using vkt::test::Read10Wrapper;
using Clock = std::chrono::steady_clock;

constexpr unsigned char kOut = 0x01, kIn = 0x81;
constexpr std::uint8_t kClassToInterface = 0x21;  // host to device, class, interface
constexpr unsigned kLimitMs = 500;  // libusb's limit of a transfer the logger does not answer

Bytes Expected(std::uint32_t lba) {
    Bytes bytes(1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternVolume::ByteAt(lba * 512ull + i);
    return bytes;
}

class UsbHangTest : public testing::Test {
protected:
    void SetUp() override {
        testbed_ = std::make_unique<UsbTestbed>();
        usb_ = std::make_unique<UsbLogger>(*testbed_, std::make_shared<PatternVolume>(64));
        ASSERT_EQ(libusb_init(&context_), 0);
        handle_ = libusb_open_device_with_vid_pid(context_, 0x1d6b, 0x0104);
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(libusb_detach_kernel_driver(handle_, 0), 0);  // the kernel's mass-storage driver holds it
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    }
    void TearDown() override {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (context_) libusb_exit(context_);
        if (usb_) {
            std::string mistakes;
            for (const auto& m : usb_->HostMistakes()) mistakes += "\n  " + m;
            EXPECT_TRUE(usb_->HostMistakes().empty()) << "usbfs misuse:" << mistakes;
            EXPECT_EQ(usb_->device().HostProtocolErrors(), 0);
        }
        usb_.reset();
        testbed_.reset();
    }

    // One bulk transfer: libusb's result and the bytes moved.
    int Bulk(unsigned char endpoint, Bytes& buffer, unsigned limitMs, int* moved) {
        *moved = 0;
        return libusb_bulk_transfer(handle_, endpoint, buffer.data(), static_cast<int>(buffer.size()), moved,
                                    limitMs);
    }
    // A whole READ(10) of 2 sectors, byte-exact, status 0.
    void ReadWhole(std::uint32_t lba, std::uint32_t tag) {
        Bytes cbw = Read10Wrapper(lba, tag, 2), data(1024), csw(13);
        int moved = 0;
        ASSERT_EQ(Bulk(kOut, cbw, 5000, &moved), 0);
        ASSERT_EQ(Bulk(kIn, data, 5000, &moved), 0);
        ASSERT_EQ(moved, 1024);
        EXPECT_EQ(data, Expected(lba));
        ASSERT_EQ(Bulk(kIn, csw, 5000, &moved), 0);
        ASSERT_EQ(moved, 13);
        EXPECT_EQ(Bytes(csw.begin(), csw.begin() + 4), Bytes({'U', 'S', 'B', 'S'}));
        EXPECT_EQ(csw[4] | csw[5] << 8 | csw[6] << 16 | csw[7] << 24, static_cast<int>(tag));
        EXPECT_EQ(csw[12], 0);
    }

    std::unique_ptr<UsbTestbed> testbed_;
    std::unique_ptr<UsbLogger> usb_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(UsbHangTest, UntilTheBulkOnlyResetEveryTransferTimesOutThenTheNextCommandIsServed) {
    // Where the hang begins: the step of a READ(10) (0 wrapper, 1 data, 2 status).
    struct Case {
        const char* name;
        std::optional<TransferKind> kind;  // nullopt: after 100 data bytes
        int step;
    };
    const Case cases[] = {{"command wrapper", TransferKind::Cbw, 0},
                          {"data", TransferKind::Data, 1},
                          {"status wrapper", TransferKind::Csw, 2},
                          {"after 100 data bytes", std::nullopt, 1}};
    std::uint32_t tag = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& faults = usb_->device().Faults();
        if (c.kind) faults.HangAtTransfer(1, c.kind, std::nullopt);
        else faults.HangAfterBytes(100, std::nullopt);
        Bytes cbw = Read10Wrapper(5, tag, 2), data(1024), csw(13);
        Bytes* steps[] = {&cbw, &data, &csw};
        const unsigned char endpoints[] = {kOut, kIn, kIn};
        int moved = 0;
        for (int step = 0; step < c.step; ++step) ASSERT_EQ(Bulk(endpoints[step], *steps[step], 5000, &moved), 0);
        // Held: libusb's limit passes, it discards the URB; the same again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto start = Clock::now();
            EXPECT_EQ(Bulk(endpoints[c.step], *steps[c.step], kLimitMs, &moved), LIBUSB_ERROR_TIMEOUT);
            EXPECT_EQ(moved, 0);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLimitMs));
        }
        EXPECT_TRUE(faults.Hung(0));
        // The reset recovery: Bulk-Only reset, then both bulk pipes cleared.
        ASSERT_EQ(libusb_control_transfer(handle_, kClassToInterface, 0xFF, 0, 0, nullptr, 0, 5000),
                  0);
        ASSERT_EQ(libusb_clear_halt(handle_, kOut), 0);
        ASSERT_EQ(libusb_clear_halt(handle_, kIn), 0);
        EXPECT_FALSE(faults.Hung(0));
        ReadWhole(9, tag + 100);
        tag += 1;
    }
}

TEST_F(UsbHangTest, ForATimeTheTransferCompletesLate) {
    auto& faults = usb_->device().Faults();
    faults.HangAtTransfer(1, TransferKind::Data, 300'000'000);  // 0.3 s
    Bytes cbw = Read10Wrapper(3, 7, 2), data(1024), csw(13);
    int moved = 0;
    ASSERT_EQ(Bulk(kOut, cbw, 5000, &moved), 0);
    const auto start = Clock::now();
    ASSERT_EQ(Bulk(kIn, data, 30000, &moved), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_EQ(moved, 1024);
    EXPECT_EQ(data, Expected(3));
    ASSERT_EQ(Bulk(kIn, csw, 5000, &moved), 0);
    EXPECT_EQ(csw[12], 0);
    ReadWhole(4, 8);
}

TEST_F(UsbHangTest, PhaseErrorReportsStatus2) {
    usb_->device().Faults().PhaseErrorAt(1);
    Bytes cbw = Read10Wrapper(3, 7, 2), data(1024), csw(13);
    int moved = 0;
    ASSERT_EQ(Bulk(kOut, cbw, 5000, &moved), 0);
    ASSERT_EQ(Bulk(kIn, data, 5000, &moved), 0);
    ASSERT_EQ(Bulk(kIn, csw, 5000, &moved), 0);
    ASSERT_EQ(moved, 13);
    EXPECT_EQ(csw[12], 2);
    ReadWhole(4, 8);
}

}  // namespace

int main(int argc, char** argv) {
    // umockdev's preload sleeps briefly after each emulated call; with the
    // default timer slack that sleep costs a quarter of a millisecond.
    prctl(PR_SET_TIMERSLACK, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
