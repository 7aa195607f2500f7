// vkt: the logger from the command line, through the library's exports only.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "VKT_API.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vkt [--log] COMMAND\n"
                 "\n"
                 "commands:\n"
                 "  version   library version and date\n"
                 "  plugged   whether a logger is plugged in (exit code 0 yes, 1 no)\n"
                 "  list      the recordings on the logger: number, name, date, time, size\n"
                 "  start     start a recording\n"
                 "  stop      stop the recording\n"
                 "  trigger   send a trigger to the recording\n"
                 "  status    record state, trigger count and record number (takes 1.3 s);\n"
                 "            the record state is this program's own model, so a status\n"
                 "            query in a process of its own reports 0 (Stopped)\n"
                 "  erase     erase all recordings and wait until the logger has finished\n"
                 "            (prints \"Ready!\"; at most about three minutes)\n"
                 "  download N FILE\n"
                 "            download recording N (the number `list` shows) into FILE,\n"
                 "            showing the percentage done, and wait for the end\n"
                 "\n"
                 "  --log     write the diagnostic log VKT_API.log in the current directory\n"
                 "\n"
                 "start, stop, trigger and status end with exit code 1 when no logger\n"
                 "answers or the status query fails; erase also when the logger still\n"
                 "reports busy at the end. download ends with 0 when FILE holds\n"
                 "the whole recording, 1 when the download failed or stopped short, 3 when\n"
                 "the file system of FILE has too little free space for the recording and\n"
                 "4 when it ran out of space during the download.\n");
}

int Version() {
    char version[16] = {};
    char date[16] = {};
    if (VKT_GetDLLInfo(version, date) != 0) {
        std::fprintf(stderr, "vkt: the library gave no version\n");
        return 1;
    }
    std::printf("VKT_API %s of %s\n", version, date);
    return 0;
}

int Plugged() {
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    std::printf("%s\n", plugged ? "logger plugged in" : "no logger plugged in");
    return plugged ? 0 : 1;
}

// Each text of a row is printed up to its zero byte or the end of its field;
// a size of 12 or more digits goes on in the reserved bytes behind it.
int List() {
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        std::fprintf(stderr, "vkt: cannot count the recordings (is a logger plugged in?)\n");
        return 1;
    }
    std::printf("recordings: %d\n", count);
    if (count <= 0) return 0;
    std::vector<FileInfoRow> rows(static_cast<std::size_t>(count));
    if (VKT_GetFileInfo(rows.data(), static_cast<unsigned int>(count)) != 0) {
        std::fprintf(stderr, "vkt: cannot list the recordings\n");
        return 1;
    }
    std::printf("%4s  %-12s  %-10s  %-8s  %s\n", "no.", "name", "date", "time", "size");
    for (int r = 0; r < count; ++r) {
        const FileInfoRow& row = rows[static_cast<std::size_t>(r)];
        char size[sizeof row.size + sizeof row.reserved + 1] = {};
        std::memcpy(size, row.size, sizeof row.size);
        std::memcpy(size + sizeof row.size, row.reserved, sizeof row.reserved);
        std::printf("%4d  %-12.12s  %-10.12s  %-8.12s  %s\n", r + 1, row.name, row.date, row.time, size);
    }
    return 0;
}

// Start, stop or trigger: 0 also when the library refused a start or stop
// (its log says "denied"); 1 only when no logger was reached.
int Command(int (*call)(), const char* done) {
    if (call() != 0) {
        std::fprintf(stderr, "vkt: no logger plugged in\n");
        return 1;
    }
    std::printf("%s\n", done);
    return 0;
}

int Status() {
    static const char* const kStateNames[] = {"Stopped", "Recording", "Waiting for Stop", "Waiting for Record"};
    unsigned char state = 0;
    unsigned short triggers = 0;
    unsigned short record = 0;
    if (VKT_RecordGetStatus(&state, &triggers, &record) != 0) {
        std::fprintf(stderr, "vkt: the logger gave no status\n");
        return 1;
    }
    std::printf("record state  %u (%s)\n", state, state < 4 ? kStateNames[state] : "unknown");
    std::printf("trigger count %u\n", triggers);
    std::printf("record number %u\n", record);
    return 0;
}

// The library asks the logger 2 s after the erase-all command and then once a
// second, 181 times at most (about 182 s); the flag it keeps is final a
// little after that.
constexpr int kEraseWaitSeconds = 185;

int Erase() {
    if (VKT_DeleteAllFiles() != 0) {
        std::fprintf(stderr, "vkt: cannot erase (is a logger plugged in?)\n");
        return 1;
    }
    std::printf("erasing all recordings...\n");
    std::fflush(stdout);
    for (int second = 1; second <= kEraseWaitSeconds; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (VKT_DeleteAllFiles_IsWorking() == 0) {
            std::printf("Ready!\n");
            return 0;
        }
    }
    std::fprintf(stderr, "vkt: the logger still reports busy after %d s\n", kEraseWaitSeconds);
    return 1;
}

// The size text of a row, which runs on into the reserved bytes from 12 digits on.
std::uint64_t RowSize(const FileInfoRow& row) {
    char size[sizeof row.size + sizeof row.reserved + 1] = {};
    std::memcpy(size, row.size, sizeof row.size);
    std::memcpy(size + sizeof row.size, row.reserved, sizeof row.reserved);
    return std::strtoull(size, nullptr, 10);
}

// Bytes in the file `path`; -1 when there is no such file.
long long FileSize(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The library reports no end of a download of its own, only the progress,
// which is -1 both before the first chunk and after the end. So the end is
// seen from the outside: the file has the recording's size (from the list)
// and the progress is -1; or the progress fell back to -1 after it had shown
// a percentage, with the file short; or it is -10 (out of space); or the file
// has not grown for a while with the progress at -1 (a download that stopped
// at its first chunk).
int Download(const char* numberText, const char* path) {
    char* end = nullptr;
    long number = std::strtol(numberText, &end, 10);
    if (end == numberText || *end != '\0' || number < 1 || number > 0x7FFFFFFF) {
        std::fprintf(stderr, "vkt: '%s' is no recording number\n", numberText);
        return 2;
    }
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        std::fprintf(stderr, "vkt: cannot count the recordings (is a logger plugged in?)\n");
        return 1;
    }
    if (number > count) {
        std::fprintf(stderr, "vkt: there is no recording %ld; the logger has %d\n", number, count < 0 ? 0 : count);
        return 1;
    }
    std::vector<FileInfoRow> rows(static_cast<std::size_t>(count));
    if (VKT_GetFileInfo(rows.data(), static_cast<unsigned int>(count)) != 0) {
        std::fprintf(stderr, "vkt: cannot list the recordings\n");
        return 1;
    }
    const std::uint64_t expected = RowSize(rows[static_cast<std::size_t>(number - 1)]);

    switch (VKT_DownloadStart(static_cast<int>(number), path)) {
    case 0:
        break;
    case 3:
        std::fprintf(stderr, "vkt: too little free space for %llu bytes where %s lies\n",
                     static_cast<unsigned long long>(expected), path);
        return 3;
    default:
        std::fprintf(stderr, "vkt: the download did not start (the log says why)\n");
        return 1;
    }
    // 0 without a file: no logger answered, or its volume is empty.
    if (FileSize(path) < 0) {
        std::fprintf(stderr, "vkt: the download did not start (is a logger plugged in?)\n");
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(100);
    constexpr auto kStalled = std::chrono::seconds(10);
    int shown = -1;
    long long lastSize = 0;
    auto lastGrowth = Clock::now();
    for (;;) {
        const int progress = VKT_DownloadGetProgress();
        const long long size = FileSize(path);
        if (progress == -10) {
            std::fprintf(stderr, "vkt: the file system of %s ran out of space after %lld of %llu bytes\n", path,
                         size, static_cast<unsigned long long>(expected));
            return 4;
        }
        if (progress >= 0 && progress != shown) {
            std::printf("%3d %%\n", progress);
            std::fflush(stdout);
            shown = progress;
        }
        if (progress == -1) {
            if (size >= 0 && static_cast<std::uint64_t>(size) == expected) break;
            if (shown >= 0 || Clock::now() - lastGrowth > kStalled) {
                std::fprintf(stderr, "vkt: the download stopped after %lld of %llu bytes (the log says why)\n",
                             size, static_cast<unsigned long long>(expected));
                return 1;
            }
        }
        if (size != lastSize) {
            lastSize = size;
            lastGrowth = Clock::now();
        }
        std::this_thread::sleep_for(kPoll);
    }
    std::printf("downloaded recording %ld, %llu bytes, into %s\n", number,
                static_cast<unsigned long long>(expected), path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--log") == 0) {
        VKT_LogDLL(1);
        ++i;
    }
    if (i >= argc) {
        Usage(stderr);
        return 2;
    }
    std::string command = argv[i];
    if (command == "version") return Version();
    if (command == "plugged") return Plugged();
    if (command == "list") return List();
    if (command == "start") return Command(VKT_RecordStart, "start sent");
    if (command == "stop") return Command(VKT_RecordStop, "stop sent");
    if (command == "trigger") return Command(VKT_RecordTrigger, "trigger sent");
    if (command == "status") return Status();
    if (command == "erase") return Erase();
    if (command == "download") {
        if (argc - i != 3) {
            Usage(stderr);
            return 2;
        }
        return Download(argv[i + 1], argv[i + 2]);
    }
    if (command == "help" || command == "--help") {
        Usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "vkt: unknown command '%s'\n", command.c_str());
    Usage(stderr);
    return 2;
}
