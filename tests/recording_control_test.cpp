// Start, stop and trigger, gated by the record-state model, on the manual
// clock: minutes of recording run in milliseconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VKT_API.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"
#include "logger/shared_record_state.h"
#include "sim_logger.h"

namespace {

using vkt::test::LoggerTest;
using vkt::test::ManualClock;
using Bytes = std::vector<std::uint8_t>;

// The frames are spelled out with their checksums instead of being built by the library, so a
// change in its checksum code shows up here. From one to the next, the command and the last byte
// both rise by one.
const Bytes kStartFrame = {0x80, 0xFF, 0x07, 0xA0, 0x00, 0x01, 0x26};
const Bytes kStopFrame = {0x80, 0xFF, 0x07, 0xA1, 0x00, 0x01, 0x27};
const Bytes kTriggerFrame = {0x80, 0xFF, 0x07, 0xA2, 0x00, 0x01, 0x28};

// The messages are matched byte for byte, with the tabs inside them and the line end, so any
// change to the log's wording needs the same change here.
constexpr char kStartSuccess[] = "\tStatus VKT_RecordStart: success\n";
constexpr char kStartDenied[] = "\tStatus VKT_RecordStart: denied\n";
constexpr char kStopSuccess[] = "\tStatus VKT_RecordStop: success\n";
constexpr char kStopDenied[] = "\tStatus VKT_RecordStop: denied\n";
constexpr char kTriggerWritten[] = "\tStatus VKT_RecordTrigger: command written to\tUSB.\n";
constexpr char kStartWatcherEnded[] = "\tStatus VKT_CalculateLagStartThread stopped\n";
constexpr char kStopWatcherEnded[] = "\tStatus VKT_CalculateLagStop stopped.\n";

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class RecordingTest : public vkt::test::ClockedLoggerTest {
protected:
    // This counts over the whole log so far. Callers that run more than once must take the count
    // beforehand and compare the difference.
    int Logged(const char* message) { return Occurrences(ReadLog(), message); }
    int FramesLike(const Bytes& frame) {
        int n = 0;
        for (const auto& f : logger_->controller().Frames()) n += f == frame;
        return n;
    }

    // One recording: starts it, stops it `seconds` later and follows the
    // record state second by second until the lag has run out. A start is
    // refused until lag + 1 seconds after the stop; returns half a second
    // after that, when the next start is permitted.
    void Record(int seconds, int lag) {
        // The counts taken here let one test call Record several times. A failed ASSERT below
        // leaves only this helper, and the test goes on. The stop must come after the last probe
        // at 20.5 s, so seconds has to be at least 21.
        const int starts = Logged(kStartSuccess), denied = Logged(kStopDenied), stops = FramesLike(kStopFrame);
        const std::uint64_t start = Now();
        ASSERT_EQ(VKT_RecordStart(), 0);
        EXPECT_EQ(Logged(kStartSuccess), starts + 1);
        // The probes sit half a second off the full seconds, at 0.5 to 19.5 s, so they do not
        // compete with ticks that fall on them.
        for (int s = 0; s < 20; ++s) {
            RunUntil(start + s * 1000u + 500);
            ASSERT_EQ(vkt::RecordState(), vkt::kStateWaitingForRecord) << "second " << s << " of the recording";
            if (s == 10) {
                EXPECT_EQ(VKT_RecordStop(), 0);  // too early: refused, nothing sent
                EXPECT_EQ(Logged(kStopDenied), denied + 1);
                EXPECT_EQ(FramesLike(kStopFrame), stops);
            }
        }
        // Between 19.5 and 20.5 s the model goes over to recording, and from then on a stop is
        // accepted.
        RunUntil(start + 20'500);
        EXPECT_EQ(vkt::RecordState(), vkt::kStateRecording);

        // The stop falls between the start watcher's ticks.
        const std::uint64_t stop = start + seconds * 1000u + 250;
        RunUntil(stop);
        EXPECT_EQ(vkt::RecordState(), vkt::kStateRecording);
        ASSERT_EQ(VKT_RecordStop(), 0);
        EXPECT_EQ(FramesLike(kStopFrame), stops + 1);
        // 1 for the first second, 2 while the lag counts down, then 0.
        std::vector<int> states;
        // With a lag of 10 this takes 11 probes, 0.5 to 10.5 s after the stop: the first still
        // sees recording, the next nine see waiting for stop, and the last sees stopped.
        for (int s = 0; s <= lag; ++s) {
            RunUntil(stop + s * 1000u + 500);
            states.push_back(vkt::RecordState());
        }
        // The first and last elements are overwritten, so the lag must be at least 1 for them to
        // be different ones.
        std::vector<int> expected(lag + 1, vkt::kStateWaitingForStop);
        expected.front() = vkt::kStateRecording;
        expected.back() = vkt::kStateStopped;
        EXPECT_EQ(states, expected) << "states after a stop with lag " << lag;

        // The state already reads stopped, yet the start is refused. The state alone therefore
        // does not tell whether a start is permitted.
        const int refused = Logged(kStartDenied);
        EXPECT_EQ(VKT_RecordStart(), 0);
        EXPECT_EQ(Logged(kStartDenied), refused + 1);
        EXPECT_EQ(Logged(kStartSuccess), starts + 1);
        // With a lag of 10 this is 11.5 s after the stop.
        RunUntil(stop + (lag + 1) * 1000u + 500);
    }

    // Each test must set this before it calls Record or FramesLike, which use it without a check.
    vkt::test::SimLogger* logger_ = nullptr;
};

TEST_F(RecordingTest, StartStopAndTriggerSendTheirFrames) {
    logger_ = &Plug();
    ASSERT_EQ(VKT_RecordStop(), 0);  // permitted right after loading
    // The stop above blocks a start for about a second, so an immediate start would be denied and
    // its frame would be missing below.
    RunUntil(1500);
    ASSERT_EQ(VKT_RecordStart(), 0);
    ASSERT_EQ(VKT_RecordTrigger(), 0);
    EXPECT_EQ(logger_->controller().Frames(), (std::vector<Bytes>{kStopFrame, kStartFrame, kTriggerFrame}));
    // No ignored frame means that the checksums written out above also satisfy the controller.
    EXPECT_EQ(logger_->controller().IgnoredFrames(), 0);
    EXPECT_TRUE(logger_->controller().Recording());
    EXPECT_EQ(logger_->controller().TriggerCount(), 1);
}

TEST_F(RecordingTest, AStopAfter30SecondsHasALagOf10) {
    logger_ = &Plug();
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    Record(30, 10);
    // This second start is the one that brings the success count to 2; its own watcher is still
    // running, so only one has ended.
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(Logged(kStartSuccess), 2);
    EXPECT_EQ(Logged(kStartWatcherEnded), 1);
    EXPECT_EQ(Logged(kStopWatcherEnded), 1);
}

TEST_F(RecordingTest, A1600SecondRecordingHasALagOf13) {
    logger_ = &Plug();
    Record(1600, 13);
}

TEST_F(RecordingTest, EveryRecordingStartsAgainWithALagOf10) {
    logger_ = &Plug();
    Record(30, 10);
    // The stop at 520.25 s comes just after that growth, so the lag is 11. The 30-second recording
    // behind it shows that the longer lag is not carried over.
    Record(520, 11);  // the first growth comes 519 s after the start
    Record(30, 10);
    EXPECT_EQ(Logged(kStopWatcherEnded), 3);
    EXPECT_EQ(logger_->controller().RecordNumber(), 3);
}

TEST_F(RecordingTest, AStopFromFreshPermitsTheStartAfterOneSecondButNoFurtherStop) {
    logger_ = &Plug();
    ASSERT_EQ(VKT_RecordStop(), 0);
    EXPECT_EQ(Logged(kStopSuccess), 1);
    // Half a second after the stop its watcher still runs. Both calls return 0 although they are
    // refused; only the log shows the denial.
    RunUntil(500);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(VKT_RecordStop(), 0);
    EXPECT_EQ(Logged(kStartDenied), 1);
    EXPECT_EQ(Logged(kStopDenied), 1);
    EXPECT_EQ(Logged(kStopWatcherEnded), 0);

    RunUntil(1500);
    EXPECT_EQ(Logged(kStopWatcherEnded), 1);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    EXPECT_EQ(VKT_RecordStop(), 0);  // still refused: no recording
    EXPECT_EQ(Logged(kStopDenied), 2);
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(Logged(kStartSuccess), 1);
    RunUntil(2000);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateWaitingForRecord);
    // The start was at 1.5 s, so this stop comes after 19.5 s and is still refused, while the one
    // at 22 s comes after 20.5 s and is accepted.
    RunUntil(21'000);
    EXPECT_EQ(VKT_RecordStop(), 0);
    EXPECT_EQ(Logged(kStopDenied), 3);
    RunUntil(22'000);
    EXPECT_EQ(VKT_RecordStop(), 0);
    EXPECT_EQ(Logged(kStopSuccess), 2);
}

// The model of two moments (the handles' form of the model) against the
// watchers: after each sequence of commands sent through the exports, the
// state and both permissions agree at every half second, and the moments
// that the exports noted for the logger give the same view.
TEST_F(RecordingTest, TheModelOfTwoMomentsAgreesWithTheWatchersAtEveryMoment) {
    logger_ = &Plug();
    struct Command {
        std::uint64_t at;  // ms after the case began
        bool start;
    };
    struct Case {
        const char* what;
        std::vector<Command> commands;
    };
    const Case cases[] = {
        {"a stop from Fresh, then a recording of 25 s", {{250, false}, {1'750, true}, {27'000, false}}},
        {"a stop 30 s after the start (lag 10)", {{250, true}, {30'250, false}}},
        {"a stop 520 s after the start (lag 11)", {{250, true}, {520'250, false}}},
        {"a stop 1600 s after the start (lag 13)", {{250, true}, {1'600'250, false}}},
    };
    std::uint64_t begin = 0;  // of the case, on the whole second
    vkt::RecordMoments moments;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto next = c.commands.begin();
        int compared = 0;
        // Commands at their moments (a quarter past a second), the views
        // compared at every half second between the watchers' own moments.
        for (std::uint64_t t = 250; t < c.commands.back().at + 16'000; t += 250) {
            RunUntil(begin + t);
            if (next != c.commands.end() && next->at == t) {
                ASSERT_NE((next->start ? vkt::recordModel.startPermitted : vkt::recordModel.stopPermitted).load(), 0);
                ASSERT_EQ(next->start ? VKT_RecordStart() : VKT_RecordStop(), 0);
                (next->start ? moments.startMs : moments.stopMs) = Now();
                (next->start ? moments.started : moments.stopped) = true;
                ++next;
                continue;
            }
            if (t % 1000 != 500) continue;
            const vkt::RecordView view = vkt::RecordViewAt(moments, Now());
            ASSERT_EQ(view.state, vkt::RecordState()) << "at " << t << " ms";
            ASSERT_EQ(view.startPermitted, vkt::recordModel.startPermitted.load() != 0) << "at " << t << " ms";
            ASSERT_EQ(view.stopPermitted, vkt::recordModel.stopPermitted.load() != 0) << "at " << t << " ms";
            const vkt::RecordView noted = vkt::SharedRecordView("Ezusb-0");
            ASSERT_EQ(noted.state, view.state) << "at " << t << " ms";
            ASSERT_EQ(noted.startPermitted, view.startPermitted) << "at " << t << " ms";
            ++compared;
        }
        ASSERT_EQ(next, c.commands.end());
        EXPECT_GT(compared, 40);
        begin = Now() + 750;  // the next whole second
    }
}

TEST_F(RecordingTest, TriggerIsSentInEveryPhaseAndChangesNothing) {
    logger_ = &Plug();
    // Each call moves the clock on by 100 ms so that a delayed change of state would show. The
    // later steps therefore run slightly behind: recording starts at 0.1 s, not at 0.
    auto trigger = [&] {
        int state = vkt::RecordState();
        EXPECT_EQ(VKT_RecordTrigger(), 0);
        RunUntil(Now() + 100);
        EXPECT_EQ(vkt::RecordState(), state);
    };
    trigger();  // Fresh
    ASSERT_EQ(VKT_RecordStart(), 0);
    RunUntil(5'000);
    trigger();  // Waiting for Record
    RunUntil(25'000);
    trigger();  // Recording
    ASSERT_EQ(VKT_RecordStop(), 0);
    // The stop was at 25.1 s, so this is 3.4 s into the lag of 10. At 40 s, 14.9 s have passed and
    // the model has come to rest.
    RunUntil(28'500);
    trigger();  // Stopping
    RunUntil(40'000);
    trigger();  // Stopped
    EXPECT_EQ(Logged(kTriggerWritten), 5);
    EXPECT_EQ(FramesLike(kTriggerFrame), 5);
}

TEST_F(RecordingTest, AFailedFrameWriteGoesUnnoticed) {
    logger_ = &Plug();
    logger_->device().Faults().FailCommand(0xD2, -1);
    // The call returns 0 and logs success although the frame never took effect. The record state
    // follows the calls and the clock, not the logger, so the two can disagree.
    EXPECT_EQ(VKT_RecordStart(), 0);
    EXPECT_EQ(Logged(kStartSuccess), 1);
    RunUntil(500);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateWaitingForRecord);
    EXPECT_FALSE(logger_->controller().Recording());
}

TEST_F(RecordingTest, WithoutALoggerNothingIsSentAndTheModelStays) {
    struct Case {
        int (*call)();
        const char* message;
    };
    const Case cases[] = {
        {VKT_RecordStart, "\tStatus VKT_RecordStart: not connected to\tUSB.\n"},
        {VKT_RecordStop, "\tStatus VKT_RecordStop: not connected\tto USB.\n"},
        {VKT_RecordTrigger, "\tStatus VKT_RecordTrigger: not connected to USB.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(Logged(c.message), 1) << c.message;
    }
    // The failed calls started no watcher, so nothing is left that could change the state during
    // the next 30 s.
    EXPECT_EQ(clock_->RunningThreads(), 0);
    RunUntil(30'000);
    EXPECT_EQ(vkt::RecordState(), vkt::kStateStopped);
    // Start and stop are still permitted.
    logger_ = &Plug();
    // A fresh model permits a single stop, so this success shows that the failed stop above did
    // not use it up.
    EXPECT_EQ(VKT_RecordStop(), 0);
    EXPECT_EQ(Logged(kStopSuccess), 1);
}

}  // namespace
