// The USB address and status queries against the emulated logger, with their
// fixed waits on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "VKT_API.h"
#include "vktl.h"
#include "manual_clock.h"
#include "logger/record_state_model.h"
#include "sim_logger.h"

namespace {

using vkt::test::LoggerTest;
using vkt::test::ManualClock;
using Bytes = std::vector<std::uint8_t>;

// The first byte of the logger's address reply (0xA9) and status reply (0xB7). The same values are
// the fourth byte of the question frames, and the tests use them to withhold a reply or change its
// acknowledgement.
constexpr std::uint8_t kA9 = 0xA9, kB7 = 0xB7;

class StatusQueryTest : public LoggerTest {
protected:
    // Each test gets a new manual clock that starts at 0. Installing it makes the test's thread a
    // participant, so time stands still while that thread is awake.
    void SetUp() override {
        LoggerTest::SetUp();
        clock_ = &ManualClock::Install();
        VKT_LogDLL(1);
    }
    // Dereferences logger_, so a test has to store the result of Plug() there first.
    vkt::sim::LoggerController& controller() { return logger_->controller(); }
    // The messages of the log, without their time stamps.
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        std::string log = ReadLog();
        for (std::size_t at = 0; at < log.size();) {
            std::size_t end = log.find('\n', at);
            // The + 1 keeps the newline, which the expected messages end with too.
            std::string line = log.substr(at, end - at + 1);
            // Cuts after the first tab, the one behind the time stamp. Later tabs belong to the
            // message: "<stamp>\tStatus VKT_RecordGetUSBAdr: 0x12\tsuccess." keeps the tab before
            // "success". A line without a tab stays whole, because npos + 1 is 0.
            messages.push_back(line.substr(line.find('\t') + 1));
            at = end + 1;
        }
        return messages;
    }

    // Runs body(0) .. body(threads - 1) on threads of their own, all at
    // once. The test's thread sleeps on the clock meanwhile, so that the
    // questions' waits pass.
    void AtOnce(int threads, const std::function<void(int)>& body) {
        // Counts the bodies that have returned. It is raised after body(n), so reaching `threads`
        // means that no body is still asking or sleeping.
        std::atomic<int> ended{0};
        std::vector<std::thread> running;
        for (int n = 0; n < threads; ++n)
            running.emplace_back([&, n] {
                body(n);
                ++ended;
            });
        while (ended.load() < threads) {
            // These threads are not started through the platform layer, so they take part in the
            // clock just while they sleep on it. The test's thread takes part throughout, and
            // their waits could not end if it stayed awake or went straight to join(). Its own 50
            // ms steps can add time beyond the questions' waits.
            clock_->SleepMilliseconds(50);
            std::this_thread::yield();
        }
        for (auto& thread : running) thread.join();
    }

    ManualClock* clock_ = nullptr;
    vkt::test::SimLogger* logger_ = nullptr;
};

TEST_F(StatusQueryTest, TheAddressIsReadOneSecondAfterTheQuestion) {
    struct Case {
        std::uint8_t address;
        const char* message;
    };
    // The middle row fixes the number format of the log: 0x0A is written as "0xa", without a
    // leading zero.
    const Case cases[] = {{0x12, "Status VKT_RecordGetUSBAdr: 0x12\tsuccess.\n"},
                          {0x0A, "Status VKT_RecordGetUSBAdr: 0xa\tsuccess.\n"},
                          {0xFF, "Status VKT_RecordGetUSBAdr: 0xff\tsuccess.\n"}};
    logger_ = &Plug();
    for (const auto& c : cases) {
        controller().SetUsbAddress(c.address);
        // Starts the row with no log, so that Messages() can be compared with exactly the two
        // lines of this one call.
        unlink((work() / "VKT_API.log").c_str());
        const auto before = clock_->NowMilliseconds();
        unsigned char address = 0;
        ASSERT_EQ(VKT_RecordGetUSBAdr(&address), 0);
        // An exact comparison works here because manual time moves by the sleeps alone, however
        // slow the machine is.
        EXPECT_EQ(clock_->NowMilliseconds() - before, 1000u);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(Messages(), (std::vector<std::string>{"Info   VKT_RecordGetUSBAdr Size =1\n", c.message}));
    }
    EXPECT_EQ(controller().Frames().back(), (Bytes{0x80, 0xFF, 0xFF, 0xA9, 0x00, 0x00, 0x26}));
    EXPECT_EQ(controller().IgnoredFrames(), 0);
}

TEST_F(StatusQueryTest, OtherRecordsAheadOfTheAddressAreSkipped) {
    logger_ = &Plug();
    // Both queued records come ahead of the logger's own 0xA9 reply, which makes the three of
    // "Size =3". The address found is 0x12, which the emulated logger has without a call of
    // SetUsbAddress.
    controller().QueueReply({0xB7, 0x01, 0, 0, 0, 0});
    controller().QueueReply({0x42, 0x01, 0x99}, 0x55);
    unsigned char address = 0;
    ASSERT_EQ(VKT_RecordGetUSBAdr(&address), 0);
    EXPECT_EQ(address, 0x12);
    EXPECT_EQ(Messages().front(), "Info   VKT_RecordGetUSBAdr Size =3\n");
}

TEST_F(StatusQueryTest, AddressQueryFailuresLeaveTheAddressAlone) {
    struct Case {
        const char* name;
        std::function<void(vkt::test::SimLogger*)> fault;  // null: no logger plugged
        std::vector<std::string> messages;
    };
    // The messages tell two stages apart: "ReadTLV = false" when no reply could be read, and a
    // "Size" line followed by an error when records arrived but gave no acknowledged address. In
    // the last row the queued reply with 0x02 comes first and decides the result, although the
    // logger's good reply follows it.
    const std::vector<Case> cases = {
        {"no logger", nullptr, {"Status VKT_RecordGetUSBAdr: not connected to\tUSB.\n"}},
        {"no reply", [](auto* l) { l->controller().SetWithheld(kA9, true); },
         {"Error  VKT_RecordGetUSBAdr: ReadTLV = false\n"}},
        {"reply read fails", [](auto* l) { l->controller().FailReplyReads(1); },
         {"Error  VKT_RecordGetUSBAdr: ReadTLV = false\n"}},
        {"only other records",
         [](auto* l) {
             // With its own reply withheld, the logger delivers just the queued 0xB7 record. Its
             // third byte is 0x12, a plausible address, which must not be taken for one.
             l->controller().SetWithheld(kA9, true);
             l->controller().QueueReply({0xB7, 0x01, 0x12});
         },
         {"Info   VKT_RecordGetUSBAdr Size =1\n", "Error  VKT_RecordGetUSBAdr: no adress received.\n"}},
        {"not acknowledged", [](auto* l) { l->controller().SetAcknowledge(kA9, 0x00); },
         {"Info   VKT_RecordGetUSBAdr Size =1\n", "Error  VKT_RecordGetUSBAdr: USB adress, no Ack.\n"}},
        {"the first 0xA9 reply is not acknowledged, a later one is",
         [](auto* l) { l->controller().QueueReply({0xA9, 0x02, 0x34}); },
         {"Info   VKT_RecordGetUSBAdr Size =2\n", "Error  VKT_RecordGetUSBAdr: USB adress, no Ack.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the logger of the row before, so that a fault does not carry over and the row
        // without a logger finds none.
        loggers_.clear();
        unlink((work() / "VKT_API.log").c_str());
        if (c.fault) {
            logger_ = &Plug();
            c.fault(logger_);
        }
        // A value that no reply here carries, so any write to the output would show.
        unsigned char address = 0x77;
        EXPECT_EQ(VKT_RecordGetUSBAdr(&address), 1);
        EXPECT_EQ(address, 0x77);
        EXPECT_EQ(Messages(), c.messages);
    }
}

TEST_F(StatusQueryTest, TheStatusComesFromTheLoggerAtItsAddressAndTheStateFromTheModel) {
    logger_ = &Plug();
    controller().SetUsbAddress(0x34);
    // 258 is 0x0102: its two bytes differ, so reading them in the wrong order would give 513 and
    // fail the test.
    controller().SetTriggerCount(258);
    controller().SetRecordNumber(7);
    const auto before = clock_->NowMilliseconds();
    unsigned char state = 0xEE;
    unsigned short triggers = 0, record = 0;
    ASSERT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 0);
    // The status query asks for the address first: 1000 ms for that question and 300 ms more for
    // the status.
    EXPECT_EQ(clock_->NowMilliseconds() - before, 1300u);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(triggers, 258);
    EXPECT_EQ(record, 7);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Info   VKT_RecordGetUSBAdr Size =1\n",
                                                    "Status VKT_RecordGetUSBAdr: 0x34\tsuccess.\n",
                                                    "Status VKT_RecordGetStatus: TLV.size=1\n",
                                                    "Status VKT_RecordGetStatus: successive.\n"}));
    // The status question went to the address the logger reported.
    EXPECT_EQ(controller().Frames().back(), (Bytes{0x80, 0xFF, 0x34, 0xB7, 0x00, 0x00, 0x69}));
    EXPECT_EQ(controller().IgnoredFrames(), 0);
}

// Questions asked at the same time by several threads, through the exports
// and through handles (one shared by the threads, or one each): every one
// gets its own answer. A question holds the logger from its frame through
// the wait to the read of its reply, so the waits follow one another.
TEST_F(StatusQueryTest, QuestionsAskedAtOnceEachGetTheirAnswer) {
    logger_ = &Plug();
    controller().SetUsbAddress(0x34);
    controller().SetTriggerCount(258);
    controller().SetRecordNumber(7);
    constexpr int kThreads = 4, kCalls = 3;
    struct Outcome {
        int failures = 0;
        int wrong = 0;
    };
    using Ask = std::function<void(int thread, Outcome*)>;
    // Each handle is closed by vktl_close when its entry goes, at the latest when the test ends.
    std::vector<std::unique_ptr<vktl_logger, void (*)(vktl_logger*)>> handles;
    // Closes the handles of the row before and opens `count` new ones on the same logger. A count
    // of 0 leaves none, for the row that uses the exports alone.
    const auto open = [&](int count) {
        handles.clear();
        for (int n = 0; n < count; ++n) {
            vktl_logger* handle = nullptr;
            ASSERT_EQ(vktl_open("Ezusb-0", &handle), VKTL_OK);
            handles.emplace_back(handle, vktl_close);
        }
    };
    // The askers count their failures and wrong answers instead of checking them on the spot. The
    // test's thread does the checks after all threads have been joined.
    const auto exportStatus = [](int, Outcome* out) {
        unsigned char state = 0xEE;
        unsigned short triggers = 0, record = 0;
        if (VKT_RecordGetStatus(&state, &triggers, &record) != 0)
            ++out->failures;
        else if (state != 0 || triggers != 258 || record != 7)
            ++out->wrong;
    };
    // The remainder spreads the threads over the handles: with one handle every thread gets index
    // 0, with four each gets its own.
    const auto handleStatus = [&](int thread, Outcome* out) {
        vktl_record_state status{};
        if (vktl_record_status(handles[thread % handles.size()].get(), &status) != VKTL_OK)
            ++out->failures;
        else if (status.state != 0 || status.triggerCount != 258 || status.recordNumber != 7)
            ++out->wrong;
    };
    const auto handleAddress = [&](int thread, Outcome* out) {
        unsigned char address = 0;
        if (vktl_usb_address(handles[thread % handles.size()].get(), &address) != VKTL_OK)
            ++out->failures;
        else if (address != 0x34)
            ++out->wrong;
    };
    struct Case {
        const char* what;
        int handles;
        Ask ask;
        std::uint64_t waitsMs;  // of all the calls together
    };
    // 4 threads * 3 calls * 1300 ms = 15600 ms if no two questions overlap. In the mixed row
    // threads 0 and 2 ask for the address and 1 and 3 for the status: 2 * 3 * (1000 + 1300) =
    // 13800 ms. These are lower limits, since AtOnce may add time.
    constexpr std::uint64_t kStatusWaits = kThreads * kCalls * 1300;
    const Case cases[] = {
        {"the exports' status", 0, exportStatus, kStatusWaits},
        {"the status through one handle shared by the threads", 1, handleStatus, kStatusWaits},
        {"the status through a handle per thread", kThreads, handleStatus, kStatusWaits},
        {"the address through one handle, the status through the exports", 1,
         [&](int thread, Outcome* out) { thread % 2 == 0 ? handleAddress(thread, out) : exportStatus(thread, out); },
         kThreads / 2 * kCalls * (1000 + 1300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.handles);
        // Sized before the threads start, with one element per thread, so they need no lock to
        // write their results.
        std::vector<Outcome> outcomes(kThreads);
        const std::uint64_t before = clock_->NowMilliseconds();
        AtOnce(kThreads, [&](int thread) {
            for (int call = 0; call < kCalls; ++call) c.ask(thread, &outcomes[thread]);
        });
        for (int thread = 0; thread < kThreads; ++thread) {
            EXPECT_EQ(outcomes[thread].failures, 0) << "thread " << thread;
            EXPECT_EQ(outcomes[thread].wrong, 0) << "thread " << thread;
        }
        // The questions' waits on the clock came one after the other.
        EXPECT_GE(clock_->NowMilliseconds() - before, c.waitsMs);
        // A reply left over here could be read as the answer to a question of the next row.
        EXPECT_EQ(controller().PendingReplies(), 0u);
    }
    EXPECT_EQ(controller().IgnoredFrames(), 0);
}

TEST_F(StatusQueryTest, DuringTheFirst20SecondsTheStateIs3WhateverTheLoggerSays) {
    logger_ = &Plug();
    ASSERT_EQ(VKT_RecordStart(), 0);
    ASSERT_EQ(VKT_RecordTrigger(), 0);
    ASSERT_EQ(VKT_RecordTrigger(), 0);
    unsigned char state = 0;
    unsigned short triggers = 0, record = 0;
    ASSERT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(triggers, 2);  // the logger counts the triggers of its recording
    EXPECT_EQ(record, 1);
    // From here the logger answers the status question without acknowledging it, so the call fails
    // while the state is still reported as 3.
    controller().SetAcknowledge(kB7, 0x00);
    ASSERT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 1);
    EXPECT_EQ(state, 3);
    // Passes on the manual clock, without 20 real seconds. The status queries before it have used
    // up time as well, so the next one lies beyond the 20 seconds.
    vkt::platform::SleepMilliseconds(20'000);
    // Clears the 3 of the earlier calls, so that the 1 expected below has to come from this call.
    state = 0;
    controller().SetAcknowledge(kB7, 0x01);
    ASSERT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 0);
    EXPECT_EQ(state, 1);
}

TEST_F(StatusQueryTest, FailuresWriteOnlyTheOutputsOfTheirRow) {
    struct Case {
        const char* name;
        std::function<void(vkt::test::SimLogger*)> fault;  // null: no logger plugged
        std::string lastMessage;
        bool stateAndCountWritten;
        unsigned short records;  // in recordNr when written
    };
    // In the last two rows a reply was read, but it held no usable status. The state is then
    // written, and the record output receives the number of records read: 2 for the two queued
    // ones, 1 for the single refused reply.
    const std::vector<Case> cases = {
        {"no logger", nullptr, "Error  VKT_RecordGetStatus: missing USB address.\n", false, 0},
        {"address not acknowledged", [](auto* l) { l->controller().SetAcknowledge(kA9, 0x00); },
         "Error  VKT_RecordGetStatus: missing USB address.\n", false, 0},
        {"logger gone for the second channel",
         [](auto* l) {
             // The path is copied into the action, which runs later, after the address reply.
             // Removing the socket then lets the address query succeed and the connection for the
             // status fail.
             std::string path = l->socketPath();
             l->controller().SetAfterReplyBlock([path] { unlink(path.c_str()); });
         },
         "Status VKT_RecordGetStatus: not connected to\tUSB.\n", false, 0},
        {"no reply", [](auto* l) { l->controller().SetWithheld(kB7, true); },
         "Error  VKT_RecordGetStatus: could not read from USB.\n", false, 0},
        {"two records, neither of them 0xB7",
         [](auto* l) {
             l->controller().SetWithheld(kB7, true);
             // The records are queued after the address reply has gone out. Queued earlier, they
             // would be read by the address query instead.
             l->controller().SetAfterReplyBlock([l] {
                 l->controller().QueueReply({0xA9, 0x01, 0x12});
                 l->controller().QueueReply({0xA2, 0x01});
             });
         },
         "Error  VKT_RecordGetStatus: got no status.\n", true, 2},
        {"status not acknowledged", [](auto* l) { l->controller().SetAcknowledge(kB7, 0x02); },
         "Error  VKT_RecordGetStatus: GetRecord status\tnot\tacknowleged.\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loggers_.clear();
        unlink((work() / "VKT_API.log").c_str());
        if (c.fault) {
            logger_ = &Plug();
            // Neither 5 nor 6 is expected in any output, so a value copied from a failed status
            // would be noticed.
            logger_->controller().SetTriggerCount(5);
            logger_->controller().SetRecordNumber(6);
            c.fault(logger_);
        }
        unsigned char state = 0xEE;
        unsigned short triggers = 0xEEEE, record = 0xEEEE;
        EXPECT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 1);
        EXPECT_EQ(Messages().back(), c.lastMessage);
        // The trigger count keeps its old value in every row, even where the state and the record
        // output are written.
        EXPECT_EQ(triggers, 0xEEEE);
        if (c.stateAndCountWritten) {
            EXPECT_EQ(state, 0);
            EXPECT_EQ(record, c.records);
        } else {
            EXPECT_EQ(state, 0xEE);
            EXPECT_EQ(record, 0xEEEE);
        }
    }
}

TEST_F(StatusQueryTest, WithoutALoggerTheAddressQueryIsLoggedFirst) {
    unsigned char state = 0xEE;
    unsigned short triggers = 0xEEEE, record = 0xEEEE;
    EXPECT_EQ(VKT_RecordGetStatus(&state, &triggers, &record), 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Status VKT_RecordGetUSBAdr: not connected to\tUSB.\n",
                                                    "Error  VKT_RecordGetStatus: missing USB address.\n"}));
}

TEST_F(StatusQueryTest, NullOutputsFailWithoutTouchingTheLogger) {
    // A logger is plugged in so that the result 1 comes from the null pointers and not from a
    // missing logger.
    logger_ = &Plug();
    unsigned char state = 0xEE;
    unsigned short triggers = 0xEEEE, record = 0xEEEE;
    EXPECT_EQ(VKT_RecordGetUSBAdr(nullptr), 1);
    EXPECT_EQ(VKT_RecordGetStatus(nullptr, &triggers, &record), 1);
    EXPECT_EQ(VKT_RecordGetStatus(&state, nullptr, &record), 1);
    EXPECT_EQ(VKT_RecordGetStatus(&state, &triggers, nullptr), 1);
    EXPECT_EQ(state, 0xEE);
    EXPECT_EQ(triggers, 0xEEEE);
    EXPECT_EQ(record, 0xEEEE);
    // The empty trace and the clock still at 0 show that the pointers are checked before any
    // transfer or wait.
    EXPECT_TRUE(logger_->device().Trace().empty());
    EXPECT_EQ(clock_->NowMilliseconds(), 0u);
}

}  // namespace
