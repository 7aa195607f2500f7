#include "logger_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "byte_order.h"

namespace vkt::sim {

namespace {

constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpReadCapacity = 0x25;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpCheckLuns = 0xD1;
constexpr std::uint8_t kOpVendorWrite = 0xD2;
constexpr std::uint8_t kOpVendorRead = 0xD3;

// Sense keys and additional sense codes of the errors the target reports.
constexpr std::uint8_t kKeyNotReady = 0x02, kKeyMediumError = 0x03, kKeyHardwareError = 0x04,
                       kKeyIllegalRequest = 0x05;

}  // namespace

LoggerDevice::LoggerDevice(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}

void LoggerDevice::SetFrameController(std::shared_ptr<FrameController> controller) {
    std::lock_guard<std::mutex> guard(lock_);
    controller_ = std::move(controller);
}

void LoggerDevice::SetVolume(std::shared_ptr<Volume> volume) {
    std::lock_guard<std::mutex> guard(lock_);
    volume_ = std::move(volume);
}

std::shared_ptr<Volume> LoggerDevice::CurrentVolume() {
    std::lock_guard<std::mutex> guard(lock_);
    return volume_;
}

bool LoggerDevice::Control(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                           std::uint32_t* transferred, std::uint64_t connection) {
    *transferred = 0;
    if (code == kIoctlBulk && pipe == 0 && length == 31 && data != nullptr && std::memcmp(data, "USBC", 4) == 0) {
        std::shared_ptr<const CommandHook> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            hook = commandHook_;
        }
        if (hook) (*hook)(data);
    }
    std::unique_lock<std::mutex> guard(lock_);
    ++calls_;
    bool outbound = code == kIoctlBulk && pipe == 0;
    bool ok = false;
    bool unplugNow = !unplugged_ && unplugAtCall_ != 0 && calls_ == unplugAtCall_;
    if (unplugged_ || unplugNow || (failAtCall_ != 0 && calls_ == failAtCall_)) {
        ok = false;
    } else if (code == kIoctlResetPipe) {
        if (pipe == 1) stalledIn_ = false;
        ok = pipe <= 2;
    } else if (code == kIoctlBulk && pipe == 0) {
        ok = BulkOut(data, length, transferred);
    } else if (code == kIoctlBulk && pipe == 1) {
        ok = BulkIn(data, length, transferred);
    } else if (code == kIoctlBulk && pipe == 2) {
        ++protocolErrors_;  // pipe 2 carries nothing
    }
    Record(code, pipe, data, length, *transferred, ok, outbound, connection);
    // The time the transfer takes on the wire, when a link is modelled.
    std::chrono::nanoseconds busy{0};
    if (link_.bytesPerSecond > 0 || link_.latencyMicroseconds > 0) {
        busy = std::chrono::microseconds(link_.latencyMicroseconds);
        if (link_.bytesPerSecond > 0)
            busy += std::chrono::nanoseconds(static_cast<std::int64_t>(*transferred * 1e9 / link_.bytesPerSecond));
    }
    guard.unlock();
    if (unplugNow) Unplug();
    if (busy.count() > 0) std::this_thread::sleep_for(busy);
    return ok;
}

void LoggerDevice::Record(std::uint32_t code, std::uint32_t pipe, const std::uint8_t* data, std::uint32_t length,
                          std::uint32_t transferred, bool ok, bool outbound, std::uint64_t connection) {
    if (!traceEnabled_) return;
    TraceEntry entry{code, pipe, length, transferred, ok, {}, connection};
    if (data != nullptr) {
        std::uint32_t keep = outbound ? length : std::min(transferred, kTraceInboundBytes);
        entry.data.assign(data, data + keep);
    }
    trace_.push_back(std::move(entry));
}

bool LoggerDevice::BulkOut(const std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred) {
    if (stage_ == Stage::DataOut) {
        std::uint32_t take = std::min(length, expected_ - moved_);
        outBytes_.insert(outBytes_.end(), data, data + take);
        moved_ += take;
        *transferred = take;
        if (moved_ == expected_) {
            stage_ = Stage::Status;
            if (status_ == 0 && opcode_ == kOpVendorWrite &&
                !(controller_ && controller_->ReceiveFrame(outBytes_.data(), moved_))) {
                status_ = 1;
                sense_ = {kKeyIllegalRequest, 0x26, 0x00};  // invalid field in parameter list
            }
        }
        return true;
    }
    if (stage_ != Stage::Command) ++protocolErrors_;  // new wrapper before the last status was read
    *transferred = length;
    if (length != 31 || std::memcmp(data, "USBC", 4) != 0) {
        // Not a command wrapper: nothing can be trusted, the host must recover.
        tag_ = length >= 8 ? GetLe32(data + 4) : 0;
        expected_ = moved_ = 0;
        ++protocolErrors_;
        Fail({kKeyIllegalRequest, 0x24, 0x00}, true);
        return true;
    }
    StartCommand(data);
    return true;
}

void LoggerDevice::Fail(Sense sense, bool stall) {
    sense_ = sense;
    status_ = 1;
    stage_ = Stage::Status;
    stalledIn_ = stalledIn_ || stall;
}

void LoggerDevice::EnterDataIn(std::vector<std::uint8_t> bytes) {
    inBytes_ = std::move(bytes);
    inFromVolume_ = false;
    stage_ = Stage::DataIn;
}

void LoggerDevice::StartCommand(const std::uint8_t* cbw) {
    tag_ = GetLe32(cbw + 4);
    expected_ = GetLe32(cbw + 8);
    moved_ = 0;
    status_ = 0;
    const std::uint8_t flags = cbw[12];
    const std::uint8_t lun = cbw[13];
    const std::uint8_t blockLength = cbw[14];
    const std::uint8_t* block = cbw + 15;
    opcode_ = block[0];
    inBytes_.clear();
    outBytes_.clear();
    inFromVolume_ = false;

    const bool dataIn = (flags & 0x80) != 0;
    if (blockLength < 1 || blockLength > 16 || (flags & 0x7F) != 0) {
        ++protocolErrors_;
        Fail({kKeyIllegalRequest, 0x24, 0x00}, true);
        return;
    }
    if (lun > maxLun_) {
        Fail({kKeyIllegalRequest, 0x25, 0x00}, true);  // logical unit not supported
        return;
    }
    // Every command of this target moves data; its direction must match.
    const bool wantsOut = opcode_ == kOpVendorWrite;
    if (expected_ == 0 || dataIn == wantsOut) {
        ++protocolErrors_;
        Fail({kKeyIllegalRequest, 0x24, 0x00}, true);
        return;
    }
    if (opcode_ == failOpcode_ && failOpcodeTimes_ != 0) {
        if (failOpcodeTimes_ > 0) --failOpcodeTimes_;
        status_ = 1;
        sense_ = opcode_ == kOpReadCapacity ? Sense{kKeyNotReady, 0x3A, 0x00} : Sense{kKeyHardwareError, 0x44, 0x00};
        // The data phase still runs; only the status reports the failure.
    }

    switch (opcode_) {
    case kOpCheckLuns:
        EnterDataIn({maxLun_});
        return;
    case kOpReadCapacity: {
        std::uint64_t sectors = volume_ ? volume_->SectorCount() : 0;
        std::uint32_t last = sectors == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu));
        EnterDataIn({static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                     static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last), 0, 0, 2, 0});
        return;
    }
    case kOpRequestSense: {
        std::vector<std::uint8_t> sense(18, 0);
        sense[0] = 0x70;  // current error, fixed format
        sense[2] = sense_.key;
        sense[7] = 10;  // additional sense length
        sense[12] = sense_.asc;
        sense[13] = sense_.ascq;
        sense.resize(std::min<std::uint32_t>(block[4], 18));
        sense_ = {};
        EnterDataIn(std::move(sense));
        return;
    }
    case kOpRead10: {
        std::uint32_t lba = GetBe32(block + 2);
        std::uint32_t count = static_cast<std::uint32_t>(block[7]) << 8 | block[8];
        std::uint64_t sectors = volume_ ? volume_->SectorCount() : 0;
        if (static_cast<std::uint64_t>(count) * Volume::kSectorSize != expected_) {
            ++protocolErrors_;
            Fail({kKeyIllegalRequest, 0x24, 0x00}, true);  // wrapper and command disagree
            return;
        }
        if (static_cast<std::uint64_t>(lba) + count > sectors) {
            Fail({kKeyIllegalRequest, 0x21, 0x00}, true);  // logical block address out of range
            return;
        }
        if (stallReads_ > 0) {
            --stallReads_;
            Fail({kKeyMediumError, 0x11, 0x00}, true);  // unrecovered read error
            return;
        }
        inFromVolume_ = true;
        inLba_ = lba;
        inLength_ = expected_;
        if (shortReads_ > 0) {
            --shortReads_;
            inLength_ = std::min(inLength_, shortReadBytes_);
        }
        stage_ = Stage::DataIn;
        return;
    }
    case kOpVendorWrite:
        stage_ = Stage::DataOut;
        return;
    case kOpVendorRead: {
        std::vector<std::uint8_t> reply(expected_, 0);
        if (!controller_ || !controller_->FillReplyBlock(reply.data(), expected_)) {
            Fail({kKeyIllegalRequest, 0x20, 0x00}, true);
            return;
        }
        EnterDataIn(std::move(reply));
        return;
    }
    default:
        Fail({kKeyIllegalRequest, 0x20, 0x00}, true);  // invalid command operation code
        return;
    }
}

bool LoggerDevice::DeliverData(std::uint8_t* out, std::uint32_t length, std::uint32_t* transferred) {
    std::uint32_t available = inFromVolume_ ? inLength_ : static_cast<std::uint32_t>(inBytes_.size());
    std::uint32_t n = std::min(length, available - moved_);
    if (!inFromVolume_) {
        std::memcpy(out, inBytes_.data() + moved_, n);
    } else if (n > 0) {
        // Sector-aligned reads go straight into the caller's buffer.
        std::uint32_t first = moved_ / Volume::kSectorSize;
        std::uint32_t offset = moved_ % Volume::kSectorSize;
        std::uint32_t sectors = (offset + n + Volume::kSectorSize - 1) / Volume::kSectorSize;
        bool ok;
        if (offset == 0 && n % Volume::kSectorSize == 0) {
            ok = volume_->Read(inLba_ + first, sectors, out);
        } else {
            std::vector<std::uint8_t> temp(static_cast<std::size_t>(sectors) * Volume::kSectorSize);
            ok = volume_->Read(inLba_ + first, sectors, temp.data());
            if (ok) std::memcpy(out, temp.data() + offset, n);
        }
        if (!ok) {
            Fail({kKeyMediumError, 0x11, 0x00}, true);
            return false;
        }
    }
    moved_ += n;
    *transferred = n;
    // A transfer shorter than asked ends with the device's short packet; the
    // data phase is over once everything was sent.
    if (moved_ == available || n < length) stage_ = Stage::Status;
    return true;
}

bool LoggerDevice::BulkIn(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred) {
    if (stalledIn_) return false;
    if (stage_ == Stage::DataIn) return DeliverData(data, length, transferred);
    if (stage_ != Stage::Status) {
        ++protocolErrors_;  // nothing to send: the host's read would time out
        return false;
    }
    stage_ = Stage::Command;
    CswFault fault = CswFault::None;
    if (cswFaultTimes_ > 0) {
        --cswFaultTimes_;
        fault = cswFault_;
    }
    if (fault == CswFault::Missing) return false;
    std::uint8_t csw[13];
    std::memcpy(csw, fault == CswFault::BadSignature ? "USBX" : "USBS", 4);
    std::uint32_t residue = expected_ - std::min(expected_, moved_);
    for (int i = 0; i < 4; ++i) {
        csw[4 + i] = static_cast<std::uint8_t>(tag_ >> (8 * i));
        csw[8 + i] = static_cast<std::uint8_t>(residue >> (8 * i));
    }
    csw[12] = status_;
    std::uint32_t n = std::min<std::uint32_t>(fault == CswFault::Short ? 12 : 13, length);
    std::memcpy(data, csw, n);
    *transferred = n;
    return true;
}

void LoggerDevice::SetMaxLun(std::uint8_t lun) {
    std::lock_guard<std::mutex> guard(lock_);
    maxLun_ = lun;
}

void LoggerDevice::FailCall(std::uint32_t k) {
    std::lock_guard<std::mutex> guard(lock_);
    failAtCall_ = k == 0 ? 0 : calls_ + k;
}

void LoggerDevice::UnplugAtCall(std::uint32_t k) {
    std::lock_guard<std::mutex> guard(lock_);
    unplugAtCall_ = k == 0 ? 0 : calls_ + k;
}

void LoggerDevice::SetLink(LinkModel link) {
    std::lock_guard<std::mutex> guard(lock_);
    link_ = link;
}

void LoggerDevice::StallReadData(int times) {
    std::lock_guard<std::mutex> guard(lock_);
    stallReads_ = times;
}

void LoggerDevice::ShortReadData(int times, std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    shortReads_ = times;
    shortReadBytes_ = bytes;
}

void LoggerDevice::FailCommand(std::uint8_t opcode, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    failOpcode_ = opcode;
    failOpcodeTimes_ = times;
}

void LoggerDevice::GarbleCsw(CswFault fault, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    cswFault_ = fault;
    cswFaultTimes_ = times;
}

void LoggerDevice::Unplug() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (unplugged_) return;
        unplugged_ = true;
        callback = unplugCallback_;
    }
    if (callback) callback();
}

bool LoggerDevice::Unplugged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return unplugged_;
}

void LoggerDevice::SetUnplugCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    unplugCallback_ = std::move(callback);
}

void LoggerDevice::SetCommandHook(CommandHook hook) {
    auto shared = hook ? std::make_shared<const CommandHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    commandHook_ = std::move(shared);
}

std::vector<TraceEntry> LoggerDevice::Trace() const {
    std::lock_guard<std::mutex> guard(lock_);
    return trace_;
}

void LoggerDevice::ClearTrace() {
    std::lock_guard<std::mutex> guard(lock_);
    trace_.clear();
}

void LoggerDevice::SetTraceEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    traceEnabled_ = enabled;
}

int LoggerDevice::ProtocolErrors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return protocolErrors_;
}

}  // namespace vkt::sim
