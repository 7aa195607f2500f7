// The listing as its clients show it: `vkt list` and the Python module's
// recordings(), run as programs of their own against an emulated logger of
// this process (reached through the device directory the fixture sets).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "VKT_API.h"
#include "raw_volume.h"
#include "sim_logger.h"
#include "vktl.h"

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
        {Vkt("list"), "   2  RC000020.VKT  00.00.1980  00:00:00  2000\n"},
        {Vkt("list --json"), "\"number\": 2, \"name\": \"RC000020.VKT\""},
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
    EXPECT_EQ(python.out, "[('RC000010.VKT', 1000), ('RC000020.VKT', 2000)]\n");
#endif
    // Both reads whole: the listing goes through.
    logger.device().SetCommandHook(nullptr);
    const Outcome whole = RunCommand(Vkt("list"));
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_NE(whole.out.find("   2  RC000020.VKT"), std::string::npos) << whole.out;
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
    EXPECT_NE(listed.out.find("   1  RC_[J__0.VKT "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("   2  RC\\\\x4__0.VKT "), std::string::npos) << listed.out;
    int lines = 0;
    for (unsigned char c : listed.out) {
        lines += c == '\n';
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c) << " in " << listed.out;
    }
    EXPECT_EQ(lines, 4) << listed.out;  // the count, the heading and two rows
}

// One name rule, the library's (vktl_recording.name): the entry's name and
// extension without the blanks that pad them, joined by a dot when the
// extension is not empty, bytes outside printable ASCII as "_". Every client
// shows that name and none splits it again: the rows of `vkt list` and `vkt
// list --json`, the files of `vkt download --all -d`, and the Python module's
// recordings() and Logger.recordings(). The exports' rows keep the entry's own
// text, eight and three characters without a dot.
TEST_F(ListingClientsTest, EveryClientShowsTheLibrarysStoredName) {
    struct NameCase {
        std::string stored;  // the 8 + 3 bytes of the entry
        std::string name;    // what the library makes of them
    };
    // No two of them may join as pieces of one recording (an "RC" name whose
    // eighth character is '0' takes in the "RC…VKT" entry behind it).
    const std::vector<NameCase> cases = {
        {"RC000010VKT", "RC000010.VKT"},  // as the logger names its files
        {"A.B     VKT", "A.B.VKT"},       // a dot inside the eight name bytes
        {"README     ", "README"},        // no extension: no dot
        {"RC1     VKT", "RC1.VKT"},       // a short name
        {"RC00001\x01VKT", "RC00001_.VKT"},  // a byte outside printable ASCII
        {"AB      TX ", "AB.TX"},         // blanks behind name and extension
    };
    std::vector<RawEntry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i)
        entries.push_back({cases[i].stored, static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(5 + i)});
    Plug(0, vkt::test::RawDirectoryVolume(RawLayout{}, WithLeadingEntries(entries)));

    // The library's names, and the exports' rows beside them.
    {
        vktl_logger* logger = nullptr;
        ASSERT_EQ(vktl_open(nullptr, &logger), VKTL_OK);
        std::vector<vktl_recording> rows(cases.size() + 1);
        std::size_t count = 0;
        const vktl_status status = vktl_recordings(logger, rows.data(), rows.size(), &count, nullptr);
        vktl_close(logger);
        ASSERT_EQ(status, VKTL_OK);
        ASSERT_EQ(count, cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(std::string(rows[i].name), cases[i].name);
        std::vector<FileInfoRow> info(cases.size());
        ASSERT_EQ(VKT_GetFileInfo(info.data(), static_cast<unsigned>(info.size())), 0);
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(std::string(info[i].name, strnlen(info[i].name, sizeof info[i].name)), cases[i].stored);
    }

    const Outcome listed = RunCommand(Vkt("list"));
    ASSERT_EQ(listed.code, 0) << listed.err;
    const Outcome json = RunCommand(Vkt("list --json"));
    ASSERT_EQ(json.code, 0) << json.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        char row[64];
        std::snprintf(row, sizeof row, "\n%4zu  %-12s  00.00.1980", i + 1, cases[i].name.c_str());
        EXPECT_NE(listed.out.find(row), std::string::npos) << listed.out;
        const std::string object =
            "\"number\": " + std::to_string(i + 1) + ", \"name\": \"" + cases[i].name + "\", ";
        EXPECT_NE(json.out.find(object), std::string::npos) << json.out;
    }

    std::vector<std::string> expected;
    for (const NameCase& c : cases) expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    const Outcome downloaded = RunCommand(Vkt("download --all -d got"));
    ASSERT_EQ(downloaded.code, 0) << downloaded.out << downloaded.err;
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator("got")) files.push_back(file.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected);

#if VKT_TEST_PYTHON
    std::string names;
    for (const NameCase& c : cases) names += c.name + "\n";
    const Outcome python = RunCommand(Python("import vkt_api\nfor r in vkt_api.recordings(): print(r.name)"));
    EXPECT_EQ(python.code, 0) << python.err;
    EXPECT_EQ(python.out, names);
    const Outcome byHandle = RunCommand(
        Python("import vkt_api\nwith vkt_api.open() as logger:\n    for e in logger.recordings(): print(e.name)"));
    EXPECT_EQ(byHandle.code, 0) << byHandle.err;
    EXPECT_EQ(byHandle.out, names);
#endif
}

}  // namespace
