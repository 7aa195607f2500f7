// A stand-in for the logger library: the 18 exports of VKT_API.h, answering
// from a script (standin_script.h) and recording every call. Each test folder
// builds it under the real library's file name. Built with
// VKT_STANDIN_WITHOUT_RECORDGETSTATUS or VKT_STANDIN_WITHOUT_DOWNLOADSTART2
// it lacks that export, for the callers' handling of a missing function.
#define VKT_API_BUILDING
#include "standin_script.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX 1  // std::min, not the macro
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// ---- The script of a program started by another process -------------------

using Entries = std::map<std::string, std::string>;

// "key=value;key=value"; the first entry of a key counts.
Entries ParseEntries(const std::string& text)
{
    // Walks the text one ';' at a time. Only the first '=' of an entry splits it, so a value may
    // contain more of them: "count=2;;date=a=b" gives count "2" and date "a=b". Empty entries and
    // entries without '=' are dropped.
    Entries entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(pos, end - pos);
        const std::size_t equals = entry.find('=');
        // emplace leaves an existing key alone, which is what makes the first entry count.
        if (equals != std::string::npos)
            entries.emplace(entry.substr(0, equals), entry.substr(equals + 1));
        pos = end + 1;
    }
    return entries;
}

// A missing key keeps the field's default, but "version=" sets an empty string. The numeric and
// list overloads below differ: they ignore an empty value.
void Take(const Entries& entries, const char* key, std::string& field)
{
    if (const auto it = entries.find(key); it != entries.end())
        field = it->second;
}

// The plain overloads for std::string and std::vector<int> win over this template, so it serves
// the scalar fields only. Text that is not a number reads as 0, and the cast narrows to the
// field's type: 300 in an 8-bit unsigned field becomes 44.
template <typename Number>
void Take(const Entries& entries, const char* key, Number& field)
{
    if (const auto it = entries.find(key); it != entries.end() && !it->second.empty())
        field = static_cast<Number>(std::atoi(it->second.c_str()));
}

// A comma list: "40,-1".
void Take(const Entries& entries, const char* key, std::vector<int>& field)
{
    const auto it = entries.find(key);
    if (it == entries.end() || it->second.empty())
        return;
    // The listed values replace the default list; they are not added to it.
    field.clear();
    std::size_t pos = 0;
    // The bound is inclusive so that the piece after a trailing comma counts: "40,-1" ends with
    // pos 6 past size 5 and gives 40, -1, while "40," gives 40, 0.
    while (pos <= it->second.size()) {
        std::size_t end = it->second.find(',', pos);
        if (end == std::string::npos)
            end = it->second.size();
        field.push_back(std::atoi(it->second.substr(pos, end - pos).c_str()));
        pos = end + 1;
    }
}

// The 12-byte text field of a row, zero-terminated.
void SetField(char (&field)[12], const char* text)
{
    // Clearing first and copying at most 11 characters keeps the terminator; longer text is cut.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field - 1));
}

// Recording i (from 1): "RC0000i0VKT" of 11.09.2009, 15:(29 + i):10, 1000 * i bytes.
FileInfoRow NumberedRow(unsigned i)
{
    FileInfoRow row{};
    char text[16];
    // For i = 1 this is "RC000010VKT", 11 characters, which just fills the field beside its
    // terminator. From i = 100000 the number takes seven digits and SetField cuts the last letter.
    std::snprintf(text, sizeof text, "RC%06uVKT", i * 10);
    SetField(row.name, text);
    SetField(row.date, "11.09.2009");
    // The minute wraps without carrying into the hour: row 1 is 15:30:10, row 31 is 15:00:10.
    std::snprintf(text, sizeof text, "15:%02u:10", (29 + i) % 60);
    SetField(row.time, text);
    std::snprintf(text, sizeof text, "%u", 1000 * i);
    SetField(row.size, text);
    return row;
}

// The folder this library was loaded from, with its separator.
std::string LibraryFolder()
{
    // Its address lies inside this library's own image, which lets the loader tell which file that
    // image came from.
    static const char anchor = 0;
    std::string path;
#ifdef _WIN32
    HMODULE self = nullptr;
    // With these flags the second argument is an address, not a name, and the module's reference
    // count stays as it was, so there is no handle to release.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           &anchor, &self)) {
        char name[MAX_PATH] = {};
        GetModuleFileNameA(self, name, MAX_PATH);
        path = name;
    }
#else
    Dl_info info{};
    if (dladdr(&anchor, &info) && info.dli_fname)
        path = info.dli_fname;
#endif
    // Accepts either separator. A path without one gives an empty folder, and a file name appended
    // to it is then relative to the current directory.
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Without the variable the script keeps its defaults and no calls file is set here. A variable
// that is set but empty changes no answer, yet still turns on the calls file.
StandinScript ScriptFromEnvironment()
{
    StandinScript script;
    const char* text = std::getenv("VKT_STANDIN");
    if (!text)
        return script;
    const Entries entries = ParseEntries(text);
    Take(entries, "version", script.version);
    Take(entries, "date", script.date);
    Take(entries, "dllinfo", script.dllInfoResult);
    Take(entries, "plugresult", script.pluggedResult);
    Take(entries, "plugged", script.plugged);
    Take(entries, "start", script.startResult);
    Take(entries, "stop", script.stopResult);
    Take(entries, "trigger", script.triggerResult);
    Take(entries, "usbadrresult", script.usbAdrResult);
    Take(entries, "usbadr", script.usbAdr);
    Take(entries, "status", script.statusResult);
    Take(entries, "state", script.recordState);
    Take(entries, "triggers", script.triggerCount);
    Take(entries, "recordnr", script.recordNr);
    Take(entries, "countresult", script.countResult);
    Take(entries, "count", script.count);
    Take(entries, "fileinfo", script.fileInfoResult);
    Take(entries, "delete", script.deleteResult);
    Take(entries, "working", script.isWorking);
    Take(entries, "download", script.downloadResult);
    Take(entries, "download2", script.download2Result);
    Take(entries, "progress", script.progress);
    // Runs after "count" is taken, so the rows match the number reported; zero or a negative count
    // adds none.
    for (int i = 1; i <= script.count; ++i)
        script.rows.push_back(NumberedRow(static_cast<unsigned>(i)));
    script.callsFile = LibraryFolder() + "standin_calls.txt";
    return script;
}

// ---- Calls -------------------------------------------------------------------

StandinScript& Enter(const char* name, const std::string& arguments = {})
{
    // Records the call in memory and in the file, then runs the hook, and only then returns the
    // script. The exports read their answers from that reference afterwards, so a hook can still
    // change the answer to the very call it was told about.
    StandinScript& s = *VktStandin_Script();
    const std::string call = std::string(name) + "(" + arguments + ")";
    s.calls.push_back(call);
    if (!s.callsFile.empty()) {
        // Opened and closed for each call, so each line is handed over before the export returns,
        // and appended, so lines already in the file stay. If it cannot be opened, the call is
        // still in s.calls.
        if (FILE* f = std::fopen(s.callsFile.c_str(), "a")) {
            std::fprintf(f, "%s\n", call.c_str());
            std::fclose(f);
        }
    }
    if (s.during)
        s.during(name);
    return s;
}

// Steps through a scripted list and then repeats its last value: {40, -1} answers 40, -1, -1 and
// so on. An empty list answers `none` and leaves the position alone.
int Next(const std::vector<int>& values, std::size_t& used, int none)
{
    if (values.empty())
        return none;
    const int value = values[std::min(used, values.size() - 1)];
    ++used;
    return value;
}

}  // namespace

extern "C" {

VKT_EXPORT StandinScript* VktStandin_Script()
{
    // Built on the first call, so the environment is read once; later changes to the variable have
    // no effect.
    static StandinScript script = ScriptFromEnvironment();
    return &script;
}

VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char* format, ...)
{
    // Records the format string as it stands, without expanding the further arguments.
    Enter("TTT_LogPrintf", format ? format : "");
}

VKT_EXPORT void VKT_CALL TTT_LogPuts(const char* text)
{
    Enter("TTT_LogPuts", text ? text : "");
}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on)
{
    Enter("VKT_LogDLL", std::to_string(on));
    return on;
}

VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date)
{
    StandinScript& s = Enter("VKT_GetDLLInfo");
    // When switched off, the caller's buffers stay untouched while the result is still returned.
    if (s.writeDllInfo) {
        std::strcpy(version, s.version.c_str());
        std::strcpy(date, s.date.c_str());
    }
    return s.dllInfoResult;
}

VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged)
{
    // The argument is the flag as the caller preset it.
    StandinScript& s = Enter("VKT_IsDatenloggerPluged", std::to_string(int{*plugged}));
    // A negative value leaves the caller's preset flag as it was.
    if (s.plugged >= 0)
        *plugged = static_cast<char>(s.plugged);
    return s.pluggedResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordStart(void)
{
    return Enter("VKT_RecordStart").startResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordStop(void)
{
    return Enter("VKT_RecordStop").stopResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void)
{
    return Enter("VKT_RecordTrigger").triggerResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordGetUSBAdr(unsigned char* usbAdr)
{
    StandinScript& s = Enter("VKT_RecordGetUSBAdr");
    *usbAdr = s.usbAdr;
    return s.usbAdrResult;
}

#ifndef VKT_STANDIN_WITHOUT_RECORDGETSTATUS
VKT_EXPORT int VKT_CALL VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount,
                                            unsigned short* recordNr)
{
    StandinScript& s = Enter("VKT_RecordGetStatus");
    *recordState = s.recordState;
    *triggerCount = s.triggerCount;
    *recordNr = s.recordNr;
    return s.statusResult;
}
#endif

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void)
{
    StandinScript& s = Enter("VKT_DeleteAllFiles");
    // Restarts the isWorking list for the polls that follow, whatever result is returned.
    s.workingUsed = 0;
    return s.deleteResult;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void)
{
    StandinScript& s = Enter("VKT_DeleteAllFiles_IsWorking");
    return Next(s.isWorking, s.workingUsed, 0);
}

VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count)
{
    // The argument is the count as the caller preset it.
    StandinScript& s = Enter("VKT_GetNumberOfRecords", std::to_string(*count));
    *count = s.count;
    return s.countResult;
}

VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count)
{
    StandinScript& s = Enter("VKT_GetFileInfo", std::to_string(count));
    // Rows are written only with result 0, and at most as many as the script holds; the rest of
    // the caller's buffer is left alone.
    if (s.fileInfoResult == 0) {
        // No copy at all when there is nothing to copy: `rows` may be null then.
        const std::size_t n = std::min<std::size_t>(count, s.rows.size());
        if (n > 0)
            std::memcpy(rows, s.rows.data(), n * sizeof(FileInfoRow));
    }
    return s.fileInfoResult;
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path)
{
    StandinScript& s = Enter("VKT_DownloadStart", std::to_string(index) + "," + path);
    // Both download starts rewind the same progress list, so each download is polled from its
    // first value. Nothing is written to `path`; it is only recorded.
    s.progressUsed = 0;
    return s.downloadResult;
}

#ifndef VKT_STANDIN_WITHOUT_DOWNLOADSTART2
VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index)
{
    StandinScript& s = Enter("VKT_DownloadStart2", std::to_string(index));
    s.progressUsed = 0;
    return s.download2Result;
}
#endif

VKT_EXPORT int VKT_CALL VKT_DownloadCancel(void)
{
    // Leaves the progress list where it is: later polls go on from the same position.
    Enter("VKT_DownloadCancel");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void)
{
    StandinScript& s = Enter("VKT_DownloadGetProgress");
    return Next(s.progress, s.progressUsed, VKT_PROGRESS_IDLE);
}

}  // extern "C"
