// The faults the emulated logger will commit, consulted by the device on every
// driver call. Two kinds of plan:
//
// * By call: InjectAtCall(k, kind) makes the k-th driver call after the mark
//   (Mark(), or the plan's creation; k = 1 is the first call after it) commit
//   the fault `kind`, whatever call that is: a command wrapper, a data phase,
//   a status read or a pipe reset. This is what a fault matrix walks through:
//   run an operation once to learn its number of calls (CallsSinceMark()),
//   then once per k and kind.
// * By command: the next READ(10) data phases stall or come short, a command
//   of one operation code ends with status 1, the next status wrappers are
//   garbled. These pick their command by its content, not by its position.
//
// What each FaultKind does to the call it lands on:
//
//   CallFails        The call fails before it reaches the logger: nothing
//                    moves and the logger's state is untouched (a driver
//                    error). Any call.
//   Unplug           The logger is gone from this call on: it and every later
//                    call fail and the device object disappears. Any call.
//   ShortTransfer    The call moves fewer bytes than asked. A data-in phase
//                    delivers half of what it would have sent and ends there
//                    (the short packet); its status wrapper reports the
//                    residue with status 0. A data-out phase is taken in
//                    part: the logger drops the incomplete frame and reports
//                    status 1. A command wrapper arrives with 30 of its 31
//                    bytes, which the logger takes as an invalid wrapper
//                    (stall until the host resets the in pipe). A status read
//                    delivers 12 of the 13 bytes. A pipe reset moves nothing:
//                    the fault does not land.
//   CswStatus1       A status read delivers a wrapper with bCSWStatus 1.
//   CswBadSignature  A status read delivers a wrapper whose signature is
//                    "USBX".
//   StallDataPhase   A data-in phase stalls: this and every later read on the
//                    in pipe fail until the host resets pipe 1, then the
//                    status wrapper reports 1 and REQUEST SENSE a medium
//                    error. A data-out phase fails and the command ends with
//                    status 1; the out pipe is not left halted, since this
//                    host never resets pipe 0.
//
// * Hangs: the logger stops answering at a transfer picked by its position
//   (the n-th transfer, or the n-th of a kind: command wrapper, data or
//   status wrapper) or after a number of data bytes, for a time or until the
//   host resets it. "Stops answering" means that the transfer gets no
//   completion: it is neither served nor refused, and the logger's state is
//   untouched. Every bulk transfer that comes while the logger is hung waits
//   the same way, in order. A hang for a time ends when that time has passed
//   on the device's clock; the transfers held are then served as if they had
//   come just then. Any hang ends at a reset: a reset of either pipe (a
//   CLEAR_HALT over USB) or the Bulk-Only reset (the class request 0xFF over
//   USB); the transfers held then fail, and the target waits for a command
//   wrapper. Pipe resets and control requests are answered while hung.
//   Positions and bytes are counted from the call that plans the hang over
//   the transfers that carry something: a transfer the target refuses (a
//   halted pipe) does not count. One hang is planned at a time; a new plan
//   replaces the last.
// * Phase error: the n-th status wrapper from now reports bCSWStatus 2.
//
// A fault that does not fit its call (a status fault on a wrapper, a stall on
// a pipe reset, ...) is used up without effect. Landed() tells which faults
// took effect and on which call; the device's trace marks the call too.
//
// All members are safe to call from any thread, also from a command hook of
// the device while it holds the host in the middle of a command.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vkt::sim {

enum class FaultKind { CallFails, ShortTransfer, CswStatus1, CswBadSignature, StallDataPhase, Unplug };

// Status wrapper faults by command: 12 bytes only, signature "USBX", or no
// wrapper at all (the status read fails).
enum class CswFault { None, Short, BadSignature, Missing };

// What a bulk transfer carries in the Bulk-Only stages.
enum class TransferKind { Cbw, Data, Csw };

// How a hang ended for the transfers it held.
enum class HangOutcome { Hung, OverByTime, OverByReset };

struct LandedFault {
    std::uint64_t call = 0;  // counted from the mark, from 1
    FaultKind kind = FaultKind::CallFails;
};

class FaultPlan {
public:
    // ---- By call ----
    // Calls are counted from here on; faults injected by call before the mark
    // and not yet due are dropped, and so is the record of landed faults.
    void Mark();
    // Driver calls the logger served (or failed) since the mark.
    std::uint64_t CallsSinceMark() const;
    // The k-th call after the mark (k >= 1) commits `kind`. Several faults may
    // be planned, one per call; a second one for the same call replaces the
    // first. A call already past is refused (false).
    bool InjectAtCall(std::uint64_t k, FaultKind kind);
    std::vector<LandedFault> Landed() const;

    // ---- By command ----
    void StallReadData(int times);                       // the next READ(10) data phases stall
    void ShortReadData(int times, std::uint32_t bytes);  // ... deliver only `bytes`, then status 0
    void FailCommand(std::uint8_t opcode, int times);    // status 1 after the data phase; -1 = always
    void GarbleCsw(CswFault fault, int times = 1);
    // Drops every planned fault, by call and by command, a phase error and a
    // hang not yet begun (one under way goes on).
    void Clear();

    // ---- Hangs and phase error ----
    // `forNanoseconds` on the device's clock; nullopt: until a reset.
    using HangTime = std::optional<std::int64_t>;
    // The n-th transfer from now (n >= 1) of `kind` (nullopt: of any kind)
    // hangs. False for n = 0.
    bool HangAtTransfer(std::uint64_t n, std::optional<TransferKind> kind, HangTime forNanoseconds);
    // The first data transfer that would carry a byte past the next `bytes`
    // data bytes hangs, with none of its bytes moved.
    void HangAfterBytes(std::uint64_t bytes, HangTime forNanoseconds);
    // The n-th status wrapper from now (n >= 1) reports status 2. False for 0.
    bool PhaseErrorAt(std::uint64_t n);
    // Whether the logger is hung at `now`, and how many hangs began so far.
    bool Hung(std::int64_t now);
    std::uint64_t HangsBegun() const;

    // ---- Consulted by the device ----
    // A bulk transfer carrying `kind` (nullopt: one the target refuses) and
    // `dataBytes` (data transfers) is about to be served at `now`: the number
    // of the hang that holds it, if one does (the logger is hung, or this
    // transfer begins the hang). Counts the transfer when it is not held.
    std::optional<std::uint64_t> HoldTransfer(std::optional<TransferKind> kind, std::uint32_t dataBytes,
                                              std::int64_t now);
    // What became of hang `hang` for the transfers it held.
    HangOutcome Outcome(std::uint64_t hang, std::int64_t now);
    // A reset came: a hang under way is over.
    void EndHangByReset();
    bool TakePhaseError();

    // ---- Consulted by the device ----
    // Counts a new driver call and returns the fault planned for it.
    std::optional<FaultKind> BeginCall();
    // The fault returned by BeginCall took effect on this call.
    void NoteLanded(FaultKind kind);
    bool TakeReadStall();
    // Bytes the next READ(10) data phase is cut to, if one is planned.
    std::optional<std::uint32_t> TakeShortRead();
    bool TakeCommandFailure(std::uint8_t opcode);
    CswFault TakeCswFault();

private:
    struct Planned {
        std::uint64_t call;  // absolute call number
        FaultKind kind;
    };

    mutable std::mutex lock_;
    std::uint64_t calls_ = 0;  // since the device was made
    std::uint64_t mark_ = 0;
    std::vector<Planned> planned_;
    std::vector<LandedFault> landed_;

    int stallReads_ = 0;
    int shortReads_ = 0;
    std::uint32_t shortReadBytes_ = 0;
    std::uint8_t failOpcode_ = 0;
    int failOpcodeTimes_ = 0;
    CswFault cswFault_ = CswFault::None;
    int cswFaultTimes_ = 0;

    void EndHangIfDue(std::int64_t now);  // lock held
    struct HangPlan {
        bool afterBytes = false;              // else at a transfer
        std::uint64_t count = 0;              // transfers or data bytes still to go
        std::optional<TransferKind> kind;     // at a transfer: of this kind only
        HangTime duration;
    };
    std::optional<HangPlan> hangPlan_;
    std::uint64_t hangs_ = 0;                 // hangs begun; the current one is number hangs_
    bool hung_ = false;
    std::int64_t hangEnds_ = 0;               // when hung for a time
    HangTime hangDuration_;
    std::vector<std::uint64_t> endedByReset_; // hangs a reset ended
    std::uint64_t phaseErrorIn_ = 0;          // status wrappers to go; 0: none planned
};

}  // namespace vkt::sim
