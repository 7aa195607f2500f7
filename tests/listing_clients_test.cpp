// The listing as its clients show it: `vkt list` and the Python module's
// recordings(), run as programs of their own against an emulated logger of
// this process (reached through the device directory the fixture sets).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "raw_volume.h"
#include "sim_logger.h"

namespace {

using vkt::test::LoggerTest;
using vkt::test::RawEntry;
using vkt::test::RawLayout;

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `command` through the shell in the current (the test's) directory.
Outcome RunCommand(const std::string& command) {
    Outcome outcome;
    const int status = std::system((command + " >out.txt 2>err.txt").c_str());
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadFile("out.txt");
    outcome.err = ReadFile("err.txt");
    return outcome;
}

std::string Vkt(const std::string& arguments) { return std::string("'") + VKT_CLI + "' " + arguments; }

std::string Python(const std::string& code) {
    return std::string("VKT_API_LIBRARY='") + VKT_LIBRARY + "' PYTHONPATH='" + VKT_PYTHON_DIR + "' python3 -c '" +
           code + "'";
}

// The logger's own three entries ahead of the recordings.
std::vector<RawEntry> WithLeadingEntries(std::vector<RawEntry> recordings) {
    std::vector<RawEntry> entries = {{"VKT LOGGER ", 0, 0, 0x08}, {"LOGGER  CFG", 10, 3}, {"EVENTS  LOG", 10, 4}};
    entries.insert(entries.end(), recordings.begin(), recordings.end());
    return entries;
}

std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

class ListingClientsTest : public LoggerTest {};

// The exports' listing reads the directory twice, once for the count and
// once for the rows; when that second read fails, the exports fill every
// row with "?" and report success. vkt and the Python module list through
// the handles (vktl_recordings), from one read of the directory: there is
// no second read to fail, and the rows are the recordings.
TEST_F(ListingClientsTest, ASecondDirectoryReadThatFailsFailsTheListing) {
    RawLayout layout;
    auto& logger = Plug(0, vkt::test::RawDirectoryVolume(
                               layout, WithLeadingEntries({{"RC000010VKT", 1000, 5}, {"RC000020VKT", 2000, 6}})));
    std::atomic<int> passes{0};
    logger.device().SetCommandHook([&](const std::uint8_t* cbw) {
        if (cbw[15] == 0xD1) passes.fetch_add(1);  // each pass asks for the logical units first
        if (passes.load() >= 2 && cbw[15] == 0x28 && Be32(cbw + 17) >= layout.DirectoryLba())
            logger.device().Faults().FailCommand(0x28, 1);
    });
    struct Case {
        std::string command;
        std::string out;  // a piece of standard output
    };
    const std::vector<Case> cases = {
        {Vkt("list"), "   2  RC000020VKT   00.00.1980  00:00:00  2000\n"},
        {Vkt("list --json"), "\"number\": 2, \"name\": \"RC000020VKT\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        passes.store(0);
        const Outcome outcome = RunCommand(c.command);
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        EXPECT_EQ(passes.load(), 1);
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
#if VKT_TEST_PYTHON
    // The Python module lists through the handles (vktl_recordings), from one
    // read of the directory: there is no second read to fail, and the rows
    // are the recordings.
    passes.store(0);
    const Outcome python = RunCommand(Python("import vkt_api\nprint([(r.name, r.size) for r in vkt_api.recordings()])"));
    EXPECT_EQ(python.code, 0) << python.err;
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(python.out, "[('RC000010VKT', 1000), ('RC000020VKT', 2000)]\n");
#endif
    // Both reads whole: the listing goes through.
    logger.device().SetCommandHook(nullptr);
    const Outcome whole = RunCommand(Vkt("list"));
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_NE(whole.out.find("   2  RC000020VKT"), std::string::npos) << whole.out;
}

// Names come from the logger's bytes: control bytes (escape sequences, bell,
// line ends) and bytes outside ASCII reach vkt as "_" (the handles' stored
// names hold printable ASCII only), and a backslash shows doubled, so the
// text list has exactly its own lines and nothing for the terminal to act on.
TEST_F(ListingClientsTest, ControlBytesInNamesAreShownEscaped) {
    Plug(0, vkt::test::RawDirectoryVolume(RawLayout{},
                                          WithLeadingEntries({{"RC\x1b[J\x07\n0VKT", 1000, 5},
                                                              {"RC\\x4\xe9\x9b" "0VKT", 2000, 6}})));
    const Outcome listed = RunCommand(Vkt("list"));
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("   1  RC_[J__0VKT "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("   2  RC\\\\x4__0VKT "), std::string::npos) << listed.out;
    int lines = 0;
    for (unsigned char c : listed.out) {
        lines += c == '\n';
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c) << " in " << listed.out;
    }
    EXPECT_EQ(lines, 4) << listed.out;  // the count, the heading and two rows
}

}  // namespace
