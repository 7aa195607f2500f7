// The software logger as the USB driver sees it: device control calls on its
// pipes (bulk transfer 0x22204E, pipe reset 0x222035), a Bulk-Only Transport
// target on pipes 0 (out) and 1 (in), SCSI READ CAPACITY(10), READ(10) and
// REQUEST SENSE on logical unit 0, and the vendor commands 0xD1 (units),
// 0xD2 and 0xD3 (command frames and reply block, handed to a FrameController).
//
// The target keeps the stages of a real one (command, data, status) and is
// strict: a malformed wrapper, an unknown command, a wrong direction or an
// out-of-range read stalls the in pipe until the host resets it, after which
// the host gets a status wrapper with status 1 and REQUEST SENSE tells why.
// Faults are injected at the wire: failing driver calls, stalled or short
// data phases, failing commands, garbled status wrappers, unplugging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "frame_controller.h"
#include "volume.h"

namespace vkt::sim {

inline constexpr std::uint32_t kIoctlBulk = 0x22204E;
inline constexpr std::uint32_t kIoctlResetPipe = 0x222035;

// One driver call as the device saw it.
struct TraceEntry {
    std::uint32_t code = 0;
    std::uint32_t pipe = 0;
    std::uint32_t requested = 0;    // length of the caller's buffer
    std::uint32_t transferred = 0;  // bytes moved
    bool ok = false;
    // Outbound data in full; inbound data up to kTraceInboundBytes.
    std::vector<std::uint8_t> data;
    // The host's handle the call came through, as numbered by its caller
    // (DeviceServer: one number per connection, from 1); 0 when not given.
    std::uint64_t connection = 0;
};

enum class CswFault { None, Short, BadSignature, Missing };

// Timing of the USB link: every driver call takes the latency plus its bytes
// at the payload rate (USB 2.0 high-speed bulk: about 40e6 bytes/s and a
// 125 us microframe). All zero: as fast as the host can go.
struct LinkModel {
    double bytesPerSecond = 0;
    std::uint32_t latencyMicroseconds = 0;
};

class LoggerDevice {
public:
    static constexpr std::uint32_t kTraceInboundBytes = 64;

    explicit LoggerDevice(std::shared_ptr<Volume> volume);

    // One device control call. `data` is the caller's transfer buffer of
    // `length` bytes: read from on pipe 0, written to on pipe 1. `connection`
    // goes into the trace.
    bool Control(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                 std::uint32_t* transferred, std::uint64_t connection = 0);
    // Pipes that carry data from host to device (bit per pipe).
    static constexpr std::uint32_t OutPipeMask() { return 1u; }

    void SetFrameController(std::shared_ptr<FrameController> controller);
    void SetVolume(std::shared_ptr<Volume> volume);
    std::shared_ptr<Volume> CurrentVolume();
    // Highest logical unit (default 0); further units show the same volume.
    void SetMaxLun(std::uint8_t lun);

    // ---- Fault injection ----
    void FailCall(std::uint32_t k);               // the k-th driver call from now fails (1 = the next)
    void StallReadData(int times);                // the next READ(10) data phases stall
    void ShortReadData(int times, std::uint32_t bytes);  // ... deliver only `bytes`, then status 0
    void FailCommand(std::uint8_t opcode, int times);    // status 1 after the data phase; -1 = always
    void GarbleCsw(CswFault fault, int times = 1);
    void Unplug();                                // every later call fails
    void UnplugAtCall(std::uint32_t k);           // the k-th driver call from now finds the logger gone
    void SetLink(LinkModel link);
    bool Unplugged() const;
    void SetUnplugCallback(std::function<void()> callback);
    // Called with every command wrapper (the 31 bytes the host sent) before the
    // target acts on it, on the thread serving the call and without the
    // device's lock held. It may block, holding the host in the middle of its
    // command, and fault injections it makes apply to this very command.
    // Null removes it.
    using CommandHook = std::function<void(const std::uint8_t* cbw)>;
    void SetCommandHook(CommandHook hook);

    // ---- Observation ----
    std::vector<TraceEntry> Trace() const;
    void ClearTrace();
    void SetTraceEnabled(bool enabled);
    // Host mistakes the target tolerated (a wrapper while a command was still
    // open, a read with nothing to send, a write on the in pipe, ...).
    int ProtocolErrors() const;

private:
    enum class Stage { Command, DataIn, DataOut, Status };
    struct Sense {
        std::uint8_t key = 0, asc = 0, ascq = 0;
    };

    bool BulkOut(const std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred);
    bool BulkIn(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred);
    void StartCommand(const std::uint8_t* cbw);
    void Fail(Sense sense, bool stall);
    void EnterDataIn(std::vector<std::uint8_t> bytes);
    bool DeliverData(std::uint8_t* out, std::uint32_t length, std::uint32_t* transferred);
    void Record(std::uint32_t code, std::uint32_t pipe, const std::uint8_t* data, std::uint32_t length,
                std::uint32_t transferred, bool ok, bool outbound, std::uint64_t connection);

    mutable std::mutex lock_;
    std::shared_ptr<Volume> volume_;
    std::shared_ptr<FrameController> controller_;

    std::uint8_t maxLun_ = 0;
    Stage stage_ = Stage::Command;
    bool stalledIn_ = false;
    std::uint32_t tag_ = 0;
    std::uint32_t expected_ = 0;  // dCBWDataTransferLength of the open command
    std::uint32_t moved_ = 0;     // bytes of the data phase moved so far
    std::uint8_t status_ = 0;     // bCSWStatus to report
    std::uint8_t opcode_ = 0;
    Sense sense_;
    // Data of an inbound phase: either bytes, or sectors streamed from the volume.
    std::vector<std::uint8_t> inBytes_;
    bool inFromVolume_ = false;
    std::uint64_t inLba_ = 0;
    std::uint32_t inLength_ = 0;
    std::vector<std::uint8_t> outBytes_;

    std::uint64_t calls_ = 0;
    std::uint64_t failAtCall_ = 0;
    int stallReads_ = 0;
    int shortReads_ = 0;
    std::uint32_t shortReadBytes_ = 0;
    std::uint8_t failOpcode_ = 0;
    int failOpcodeTimes_ = 0;
    CswFault cswFault_ = CswFault::None;
    int cswFaultTimes_ = 0;
    bool unplugged_ = false;
    std::uint64_t unplugAtCall_ = 0;
    LinkModel link_;
    std::function<void()> unplugCallback_;
    std::shared_ptr<const CommandHook> commandHook_;

    bool traceEnabled_ = true;
    std::vector<TraceEntry> trace_;
    int protocolErrors_ = 0;
};

}  // namespace vkt::sim
