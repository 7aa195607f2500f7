/*
 * Keeps the planned faults as counters and small records, loaded by one set of functions and used
 * up by another as the device asks. By-call faults sit on the absolute count calls_, with mark_ as
 * the origin callers count from. Hangs are numbered by hangs_: HoldTransfer hands out the number,
 * and the held call later asks Outcome about it. For one driver call the order is HoldTransfer,
 * BeginCall, then NoteLanded. One mutex guards all of it.
 */
#include "fault_plan.h"

#include <algorithm>

namespace vkt::sim {

void FaultPlan::Mark() {
    std::lock_guard<std::mutex> guard(lock_);
    mark_ = calls_;
    planned_.clear();
    landed_.clear();
}

std::uint64_t FaultPlan::CallsSinceMark() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_ - mark_;
}

bool FaultPlan::InjectAtCall(std::uint64_t k, FaultKind kind) {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored as an absolute number: with mark_ 10, k = 3 plans call 13. Once calls_ has reached 13
    // it is refused, since BeginCall matches exact numbers and would never come to it.
    const std::uint64_t call = mark_ + k;
    if (k == 0 || call <= calls_) return false;
    std::erase_if(planned_, [call](const Planned& p) { return p.call == call; });
    planned_.push_back({call, kind});
    return true;
}

std::vector<LandedFault> FaultPlan::Landed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return landed_;
}

std::optional<FaultKind> FaultPlan::BeginCall() {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t call = ++calls_;
    auto due = std::find_if(planned_.begin(), planned_.end(), [call](const Planned& p) { return p.call == call; });
    if (due == planned_.end()) return std::nullopt;
    FaultKind kind = due->kind;
    planned_.erase(due);
    return kind;
}

// Takes the number from calls_ as it stands, so it must run before the next BeginCall.
void FaultPlan::NoteLanded(FaultKind kind) {
    std::lock_guard<std::mutex> guard(lock_);
    landed_.push_back({calls_ - mark_, kind});
}

void FaultPlan::StallReadData(int times) {
    std::lock_guard<std::mutex> guard(lock_);
    stallReads_ = times;
}

void FaultPlan::ShortReadData(int times, std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    shortReads_ = times;
    shortReadBytes_ = bytes;
}

void FaultPlan::FailCommand(std::uint8_t opcode, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    failOpcode_ = opcode;
    failOpcodeTimes_ = times;
}

void FaultPlan::GarbleCsw(CswFault fault, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    cswFault_ = fault;
    cswFaultTimes_ = times;
}

// calls_, mark_ and landed_ stay, so the count since the mark runs on.
void FaultPlan::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    planned_.clear();
    stallReads_ = shortReads_ = failOpcodeTimes_ = cswFaultTimes_ = 0;
    cswFault_ = CswFault::None;
    hangPlan_.reset();
    phaseErrorIn_ = 0;
}

bool FaultPlan::HangAtTransfer(std::uint64_t n, std::optional<TransferKind> kind, HangTime forNanoseconds) {
    if (n == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    hangPlan_ = HangPlan{false, n, kind, forNanoseconds};
    return true;
}

void FaultPlan::HangAfterBytes(std::uint64_t bytes, HangTime forNanoseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    hangPlan_ = HangPlan{true, bytes, std::nullopt, forNanoseconds};
}

bool FaultPlan::PhaseErrorAt(std::uint64_t n) {
    if (n == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    phaseErrorIn_ = n;
    return true;
}

// Nothing fires when a hang's time is up. Hung, HoldTransfer and Outcome call this first, so hung_
// is current at their `now`.
void FaultPlan::EndHangIfDue(std::int64_t now) {
    if (hung_ && hangDuration_ && now >= hangEnds_) hung_ = false;
}

bool FaultPlan::Hung(std::int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    EndHangIfDue(now);
    return hung_;
}

std::uint64_t FaultPlan::HangsBegun() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hangs_;
}

std::optional<std::uint64_t> FaultPlan::HoldTransfer(std::optional<TransferKind> kind, std::uint32_t dataBytes,
                                                     std::int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    EndHangIfDue(now);
    // A transfer that joins a running hang leaves a newer plan uncounted.
    if (hung_) return hangs_;
    if (!hangPlan_ || !kind) return std::nullopt;
    HangPlan& plan = *hangPlan_;
    bool begins = false;
    if (plan.afterBytes) {
        if (kind != TransferKind::Data) return std::nullopt;
        // With 1000 bytes planned and transfers of 512, the first leaves 488 and the second begins
        // the hang. A second one of exactly 488 would pass, and the next non-empty one would hang.
        if (dataBytes > plan.count) begins = true;
        else plan.count -= dataBytes;
    } else if (!plan.kind || *plan.kind == kind) {
        // HangAtTransfer refuses 0 and the plan is dropped when it reaches 0, so this cannot wrap.
        begins = --plan.count == 0;
    }
    if (!begins) return std::nullopt;
    hung_ = true;
    hangDuration_ = plan.duration;
    if (hangDuration_) hangEnds_ = now + *hangDuration_;
    // `plan` refers into hangPlan_, so the duration has to be copied out before this.
    hangPlan_.reset();
    return ++hangs_;
}

HangOutcome FaultPlan::Outcome(std::uint64_t hang, std::int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    EndHangIfDue(now);
    // Looked up first, as a later hang may be running by now. A hang that is neither listed here
    // nor the current one ran out of time.
    if (std::find(endedByReset_.begin(), endedByReset_.end(), hang) != endedByReset_.end())
        return HangOutcome::OverByReset;
    if (hung_ && hang == hangs_) return HangOutcome::Hung;
    return HangOutcome::OverByTime;
}

void FaultPlan::EndHangByReset() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!hung_) return;
    hung_ = false;
    endedByReset_.push_back(hangs_);
}

bool FaultPlan::TakePhaseError() {
    std::lock_guard<std::mutex> guard(lock_);
    if (phaseErrorIn_ == 0) return false;
    // For n = 2 the first status wrapper gives false and the second true; the count then rests at
    // 0, which means none planned.
    return --phaseErrorIn_ == 0;
}

bool FaultPlan::TakeReadStall() {
    std::lock_guard<std::mutex> guard(lock_);
    if (stallReads_ <= 0) return false;
    --stallReads_;
    return true;
}

std::optional<std::uint32_t> FaultPlan::TakeShortRead() {
    std::lock_guard<std::mutex> guard(lock_);
    if (shortReads_ <= 0) return std::nullopt;
    --shortReads_;
    return shortReadBytes_;
}

bool FaultPlan::TakeCommandFailure(std::uint8_t opcode) {
    std::lock_guard<std::mutex> guard(lock_);
    // 0 means off, a positive count is used up by matching commands alone, and a negative one is
    // never lowered, so it fails every match.
    if (opcode != failOpcode_ || failOpcodeTimes_ == 0) return false;
    if (failOpcodeTimes_ > 0) --failOpcodeTimes_;
    return true;
}

CswFault FaultPlan::TakeCswFault() {
    std::lock_guard<std::mutex> guard(lock_);
    // The count alone decides: cswFault_ keeps its last value after the count has run out.
    if (cswFaultTimes_ <= 0) return CswFault::None;
    --cswFaultTimes_;
    return cswFault_;
}

}  // namespace vkt::sim
