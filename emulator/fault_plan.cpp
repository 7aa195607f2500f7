/*
 * Stores planned faults and hands them out as the device asks for them. BeginCall numbers every
 * driver call and removes the fault due at that number, while the Take methods spend counters that
 * do not depend on call numbers. Call numbers are absolute inside and relative to the mark in what
 * callers pass and get. One mutex guards all state, so a plan can change while the device is
 * running.
 */
#include "fault_plan.h"

#include <algorithm>

namespace vkt::sim {

// Faults planned by command are kept; Clear is what drops them.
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
    const std::uint64_t call = mark_ + k;
    // With the mark at 10 and 12 calls made, k = 2 means call 12 and is refused, while k = 3 means
    // call 13, the next one.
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
    // Counted before the lookup, so the first call is number 1; a fault found is erased and fires
    // once.
    const std::uint64_t call = ++calls_;
    auto due = std::find_if(planned_.begin(), planned_.end(), [call](const Planned& p) { return p.call == call; });
    if (due == planned_.end()) return std::nullopt;
    FaultKind kind = due->kind;
    planned_.erase(due);
    return kind;
}

void FaultPlan::NoteLanded(FaultKind kind) {
    std::lock_guard<std::mutex> guard(lock_);
    // Books the fault on the latest call, so it has to run before the next BeginCall.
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

// One operation code is held at a time; a new one replaces the previous plan.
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

// The call count, the mark and the record of landed faults stay.
void FaultPlan::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    planned_.clear();
    stallReads_ = shortReads_ = failOpcodeTimes_ = cswFaultTimes_ = 0;
    cswFault_ = CswFault::None;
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
    if (opcode != failOpcode_ || failOpcodeTimes_ == 0) return false;
    // A negative count is never reduced and so lasts until it is replaced or cleared.
    if (failOpcodeTimes_ > 0) --failOpcodeTimes_;
    return true;
}

CswFault FaultPlan::TakeCswFault() {
    std::lock_guard<std::mutex> guard(lock_);
    if (cswFaultTimes_ <= 0) return CswFault::None;
    --cswFaultTimes_;
    return cswFault_;
}

}  // namespace vkt::sim
