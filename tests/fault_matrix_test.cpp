// The fault matrix: every export that talks to the logger, run once for each
// of its driver calls k and each kind of fault the emulated logger can commit,
// with that one fault landing on call k. In every cell the caller's process
// survives, nothing hangs (the library's waits run on the manual clock), the
// export answers with a code its failure table allows and outputs that fit
// it, no thread of the library is left running, and a download never leaves
// a file shorter than the recording without an "Error" line in the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VKT_API.h"
#include "fault_plan.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "recording_file.h"
#include "sim_logger.h"
#include "volumes/fat32_volume.h"

namespace {

namespace fs = std::filesystem;
using vkt::sim::Fat32Options;
using vkt::sim::Fat32Volume;
using vkt::sim::FaultKind;
using vkt::sim::RecordingPlan;

constexpr std::uint64_t kRecordingSize = 150000;  // three chunks, the last one short
constexpr std::uint64_t kEraseMilliseconds = 2500;
constexpr int kRows = 2;

const FaultKind kKinds[] = {FaultKind::CallFails,       FaultKind::ShortTransfer,  FaultKind::CswStatus1,
                            FaultKind::CswBadSignature, FaultKind::StallDataPhase, FaultKind::Unplug};

const char* KindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::CallFails: return "call fails";
        case FaultKind::ShortTransfer: return "short transfer";
        case FaultKind::CswStatus1: return "CSW status 1";
        case FaultKind::CswBadSignature: return "CSW signature";
        case FaultKind::StallDataPhase: return "stalled data";
        case FaultKind::Unplug: return "unplug";
    }
    return "?";
}

using Rows = std::vector<std::uint8_t>;

// What one run of an export left behind, for comparison with the run
// without a fault.
struct Outcome {
    int code = -99;
    std::string outputs;  // the export's outputs, written out
    bool ok = true;       // the export's own checks
    std::string why;
};

class FaultMatrixTest : public vkt::test::ClockedLoggerTest {
protected:
    struct Export {
        const char* name;
        std::function<Outcome()> run;
        // A 0 from this export promises exactly the outputs of a run
        // without a fault.
        bool doneMeansSame = false;
    };

    // A fresh logger for each cell: an unplug or an erase must not carry over.
    vkt::test::SimLogger& Replug() {
        loggers_.clear();
        auto& logger = Plug(0, std::make_shared<Fat32Volume>(
                                   Fat32Options{}, std::vector<RecordingPlan>{RecordingPlan::Single(kRecordingSize),
                                                                              RecordingPlan::Single(3000)}));
        logger.controller().SetEraseDuration(kEraseMilliseconds);
        logger.ExpectHostProtocolErrors("a fault is injected into one driver call of every cell");
        fs::remove(work() / "VKT_API.log");
        return logger;
    }

    bool LogHasError() { return ReadLog().find("\tError  ") != std::string::npos; }

    std::vector<Export> Exports() {
        return {
            {"plug check",
             [] {
                 char plugged = 7;
                 Outcome o;
                 o.code = VKT_IsDatenloggerPluged(&plugged);
                 o.outputs = std::to_string(plugged);
                 return o;
             },
             true},
            {"start (and the stop that ends it)",
             [this] {
                 Outcome o;
                 o.code = VKT_RecordStart();
                 RunUntil(Now() + 21'000);  // past the 20 s in which a stop is refused
                 int stop = VKT_RecordStop();
                 if (stop == 1) {
                     // The logger was unplugged: only a stop sent to a logger
                     // ends the start watcher, so one is plugged in beside it.
                     Plug(1);
                     stop = VKT_RecordStop();
                 }
                 RunUntil(Now() + 20'000);  // the lag counts down, both watchers end
                 o.outputs = "stop " + std::to_string(stop);
                 return o;
             }},
            {"stop",
             [this] {
                 Outcome o;
                 o.code = VKT_RecordStop();
                 RunUntil(Now() + 3'000);
                 return o;
             }},
            {"trigger", [] { return Outcome{VKT_RecordTrigger(), "", true, ""}; }},
            {"USB address",
             [] {
                 unsigned char address = 0xEE;
                 Outcome o;
                 o.code = VKT_RecordGetUSBAdr(&address);
                 o.outputs = std::to_string(address);
                 if (o.code != 0 && address != 0xEE) o = {o.code, o.outputs, false, "a failure wrote the address"};
                 return o;
             },
             true},
            {"status",
             [] {
                 unsigned char state = 0xEE;
                 unsigned short triggers = 0xEEEE, record = 0xEEEE;
                 Outcome o;
                 o.code = VKT_RecordGetStatus(&state, &triggers, &record);
                 o.outputs = std::to_string(state) + " " + std::to_string(triggers) + " " + std::to_string(record);
                 return o;
             },
             true},
            {"count",
             [] {
                 int count = 99;
                 Outcome o;
                 o.code = VKT_GetNumberOfRecords(&count);
                 o.outputs = std::to_string(count);
                 // A directory that could not be read counts -4 (no records).
                 if (o.code == 0 && count != kRows && count != -4)
                     o = {o.code, o.outputs, false, "a count that is neither the logger's nor -4"};
                 return o;
             }},
            {"file info",
             [] {
                 Rows rows(kRows * 60, 0xEE);
                 Outcome o;
                 o.code = VKT_GetFileInfo(rows.data(), kRows);
                 o.outputs.assign(rows.begin(), rows.end());
                 return o;
             }},
            {"download with its worker",
             [this] {
                 const fs::path target = work() / "download.bin";
                 fs::remove(target);
                 Outcome o;
                 o.code = VKT_DownloadStart(1, target.c_str());
                 RunUntil(Now() + 3'000);  // the worker copies, pauses a second and ends
                 const std::uint64_t size = fs::exists(target) ? fs::file_size(target) : 0;
                 o.outputs = fs::exists(target) ? std::to_string(size) : "no file";
                 if (fs::exists(target) && size < kRecordingSize && !LogHasError())
                     o = {o.code, o.outputs, false, "a short file without an Error line"};
                 else if (size == kRecordingSize && !vkt::test::HoldsRecording(target, 1, kRecordingSize))
                     o = {o.code, o.outputs, false, "a whole file with other bytes"};
                 else if (size > kRecordingSize)
                     o = {o.code, o.outputs, false, "a file longer than the recording"};
                 if (VKT_DownloadGetProgress() != -1) o = {o.code, o.outputs, false, "progress not back at -1"};
                 return o;
             }},
            {"delete-all with its format thread",
             [this] {
                 Outcome o;
                 o.code = VKT_DeleteAllFiles();
                 RunUntil(Now() + 200'000);  // up to 181 polls
                 const int flag = VKT_DeleteAllFiles_IsWorking();
                 o.outputs = std::to_string(flag);
                 // "Done" is shown only when a poll read it from the logger.
                 if (flag == 0 && loggers_.back()->controller().Erasing())
                     o = {o.code, o.outputs, false, "done while the logger still erases"};
                 return o;
             }},
        };
    }
};

TEST_F(FaultMatrixTest, EveryExportSurvivesAFaultAtEveryDriverCall) {
    int cells = 0, passed = 0;
    std::vector<std::string> failures;
    for (const Export& e : Exports()) {
        // The run without a fault: how many driver calls, and what it answers.
        auto& clean = Replug();
        clean.device().Faults().Mark();
        const Outcome reference = e.run();
        const std::uint64_t calls = clean.device().Faults().CallsSinceMark();
        ASSERT_TRUE(reference.ok) << e.name << ": " << reference.why;
        ASSERT_EQ(reference.code, 0) << e.name;
        ASSERT_GT(calls, 0u) << e.name;
        ASSERT_EQ(clock_->RunningThreads(), 0) << e.name;

        for (FaultKind kind : kKinds) {
            for (std::uint64_t k = 1; k <= calls; ++k) {
                ++cells;
                auto& logger = Replug();
                logger.device().Faults().Mark();
                ASSERT_TRUE(logger.device().Faults().InjectAtCall(k, kind));
                Outcome o = e.run();
                std::string why = o.why;
                // Codes of the failure tables: 0 done, 1 failed; nothing else
                // from these exports.
                if (o.code != 0 && o.code != 1) why = "code " + std::to_string(o.code);
                // A fault that did not take effect changes nothing.
                if (logger.device().Faults().Landed().empty() &&
                    (o.code != reference.code || o.outputs != reference.outputs))
                    why = "a fault that did not land changed the outcome";
                if (e.doneMeansSame && o.code == 0 && o.outputs != reference.outputs)
                    why = "done with other outputs than without the fault";
                if (clock_->RunningThreads() != 0) {
                    why = "library threads still running";
                    RunUntil(Now() + 400'000);
                }
                if (o.ok && why.empty()) {
                    ++passed;
                } else if (failures.size() < 20) {
                    failures.push_back(std::string(e.name) + ", " + KindName(kind) + " at call " + std::to_string(k) +
                                       ": " + (why.empty() ? o.why : why) + " (code " + std::to_string(o.code) +
                                       ", outputs " + o.outputs + ")");
                }
            }
        }
    }
    std::printf("fault matrix: %d cells run, %d cells passed\n", cells, passed);
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    EXPECT_EQ(passed, cells);
}

}  // namespace
