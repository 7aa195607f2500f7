// What a Windows program sees of VKT_API.dll without a logger: the DLL
// loaded by name, its functions looked up by their plain names, the version,
// the log file in the current directory with its time stamps and CR LF line
// ends, the plug check, and the fixed download folder made on demand; and
// the handles of vktl.h in the same DLL: no device listed or opened, a
// download into an open file HANDLE refused without a logger, and the texts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VKT_API.h"
#include "vktl.h"
#include "check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

HMODULE library = nullptr;

template <typename Function>
Function* Find(const char* name) {
    FARPROC address = GetProcAddress(library, name);
    if (address == nullptr) std::printf("missing export %s\n", name);
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(address));
}
#define FIND(name) Find<decltype(name)>(#name)

std::string ReadLog() {
    std::string text;
    FILE* file = std::fopen("VKT_API.log", "rb");
    if (file == nullptr) return "(no log file)";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

bool IsDigits(const std::string& s, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "Www Mmm DD hh:mm:ss,mmm<TAB>": 24 characters.
bool IsTimeStamp(const std::string& s) {
    static const char* days = "SunMonTueWedThuFriSat";
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() < 24) return false;
    bool day = false, month = false;
    for (int i = 0; i < 7; ++i) day = day || s.compare(0, 3, days + 3 * i, 3) == 0;
    for (int i = 0; i < 12; ++i) month = month || s.compare(4, 3, months + 3 * i, 3) == 0;
    return day && month && s[3] == ' ' && s[7] == ' ' && IsDigits(s, 8, 2) && s[10] == ' ' && IsDigits(s, 11, 2) &&
           s[13] == ':' && IsDigits(s, 14, 2) && s[16] == ':' && IsDigits(s, 17, 2) && s[19] == ',' &&
           IsDigits(s, 20, 3) && s[23] == '\t';
}

}  // namespace

int main() {
    DeleteFileA("VKT_API.log");
    library = LoadLibraryA("VKT_API.dll");
    CHECK(library != nullptr);
    if (library == nullptr) return vkt::wincheck::Summary();

    auto getInfo = FIND(VKT_GetDLLInfo);
    auto logDll = FIND(VKT_LogDLL);
    auto plugged = FIND(VKT_IsDatenloggerPluged);
    auto downloadStart2 = FIND(VKT_DownloadStart2);
    auto progress = FIND(VKT_DownloadGetProgress);
    auto logPuts = FIND(TTT_LogPuts);
    auto logPrintf = FIND(TTT_LogPrintf);
    CHECK(getInfo && logDll && plugged && downloadStart2 && progress && logPuts && logPrintf);
    if (!(getInfo && logDll && plugged && downloadStart2 && progress && logPuts && logPrintf))
        return vkt::wincheck::Summary();

    // With logging off (as loaded) nothing makes the log file.
    char flag = 7;
    CHECK(plugged(&flag) == 0);
    CHECK(flag == 0);
    CHECK(GetFileAttributesA("VKT_API.log") == INVALID_FILE_ATTRIBUTES);

    char version[8] = {}, date[16] = {};
    CHECK(getInfo(version, date) == 0);
    CHECK(std::strcmp(version, "1.15") == 0);
    CHECK(std::strcmp(date, "11.09.2009") == 0);
    CHECK(getInfo(version, nullptr) == 1);

    CHECK(logDll(1) == 1);
    flag = 7;
    CHECK(plugged(&flag) == 0);
    CHECK(flag == 0);
    // cdecl with a variable argument list, across the DLL boundary.
    logPrintf("Info   smoke: %d%%\t%s\n", 42, "ok");
    logPuts("Info   smoke: 100%d\n");

    RemoveDirectoryA("C:\\QuendixDownload");
    CHECK(downloadStart2(1) == 0);  // no logger: nothing started, no file
    DWORD folder = GetFileAttributesA("C:\\QuendixDownload");
    CHECK(folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY) != 0);
    CHECK(GetFileAttributesA("C:\\QuendixDownload\\VKT.QZx") == INVALID_FILE_ATTRIBUTES);
    CHECK(progress() == -1);
    CHECK(logDll(0) == 0);
    CHECK(plugged(&flag) == 0);  // logged nothing

    const char* expected[] = {
        "Status Logger is\tunplugged.\r\n",
        "Info   smoke: 42%\tok\r\n",
        "Info   smoke: 100%d\r\n",
        "Status VKT_DownloadStart2: see C:\\QuendixDownload\\VKT.QZx\r\n",
    };
    std::string log = ReadLog();
    std::size_t at = 0;
    int lines = 0;
    for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = log.substr(at, end + 1 - at);
        ++lines;
        CHECK(IsTimeStamp(line));
        CHECK(line.size() >= 2 && line[line.size() - 2] == '\r');
        if (!IsTimeStamp(line)) std::printf("  line: %s", line.c_str());
    }
    CHECK(at == log.size());
    for (const char* message : expected) {
        bool found = log.find(std::string("\t") + message) != std::string::npos;
        CHECK(found);
        if (!found) std::printf("  not logged: %s", message);
    }
    // Version, plug check, two own lines, the download's lines; once each.
    CHECK(log.find("Logger is\tunplugged") == log.rfind("Logger is\tunplugged"));
    CHECK(lines >= 5);
    std::printf("VKT_API.log:\n%s", log.c_str());

    auto listDevices = FIND(vktl_list_devices);
    auto open = FIND(vktl_open);
    auto strerror = FIND(vktl_strerror);
    auto downloadFd = FIND(vktl_download_fd);
    CHECK(listDevices && open && strerror && downloadFd);
    if (listDevices && open && strerror && downloadFd) {
        CHECK(listDevices(nullptr, 0) == 0);
        vktl_logger* logger = reinterpret_cast<vktl_logger*>(1);
        CHECK(open(nullptr, &logger) == VKTL_NOT_FOUND);
        CHECK(logger == nullptr);
        CHECK(open("Ezusb-1", &logger) == VKTL_NOT_FOUND);
        CHECK(std::strcmp(strerror(VKTL_CANCELLED), "cancelled") == 0);
        HANDLE file = CreateFileA("handle.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CHECK(file != INVALID_HANDLE_VALUE);
        std::uint64_t held = 7;
        CHECK(downloadFd(nullptr, 1, reinterpret_cast<intptr_t>(file), 0, nullptr, nullptr, nullptr, &held) ==
              VKTL_BAD_ARGUMENT);
        CloseHandle(file);
        DeleteFileA("handle.bin");
    }

    FreeLibrary(library);
    return vkt::wincheck::Summary();
}
