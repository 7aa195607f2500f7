// A stand-in VKT_API.dll for the GUI checks under Wine: the 18 exports by
// their plain names, answering from the environment variable VKT_STANDIN
// ("key=value;key=value", read on each call) and writing each call as a line
// "name(arguments)" to standin_calls.txt beside the DLL (the save dialog
// moves a program's current directory).
//
// Keys (default): version (9.87), date (01.02.2003), dllinfo (0), plugresult
// (0), plugged (1), status (0), state (0), triggers (0), recordnr (0), start,
// stop, trigger (0), countresult (0), count (0), fileinfo (0), delete (0),
// working (0; a comma list, one value per call, the last repeats), download
// (0), download2 (0), progress (-1; a comma list as working).
#define VKT_API_BUILDING
#include <VKT_API.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the script at semicolons and returns the text after "key=" from the first entry that
// starts with it. With "state=3;count=2" and the key "count", the entry "state=3" is passed over
// and the result is "2". A key given with nothing after its "=" yields an empty string, not the
// fallback.
std::string Value(const char* key, const char* fallback)
{
    const char* env = std::getenv("VKT_STANDIN");
    std::string script = env ? env : "";
    // The "=" is part of the match, so asking for "download" does not pick up an entry
    // "download2=1".
    const std::string wanted = std::string(key) + "=";
    std::size_t pos = 0;
    while (pos <= script.size()) {
        std::size_t end = script.find(';', pos);
        if (end == std::string::npos)
            end = script.size();
        const std::string entry = script.substr(pos, end - pos);
        if (entry.compare(0, wanted.size(), wanted) == 0)
            return entry.substr(wanted.size());
        // After the last entry this is one past the script's length, which ends the loop.
        pos = end + 1;
    }
    return fallback;
}

// A missing key and an empty value both give the fallback; text that does not begin with a number
// gives 0, as atoi does.
int Number(const char* key, int fallback)
{
    const std::string v = Value(key, "");
    return v.empty() ? fallback : std::atoi(v.c_str());
}

// The n-th entry of a comma list; the last one repeats.
int Sequence(const char* key, int n, int fallback)
{
    const std::string v = Value(key, "");
    if (v.empty())
        return fallback;
    std::vector<int> values;
    std::size_t pos = 0;
    while (pos <= v.size()) {
        std::size_t end = v.find(',', pos);
        if (end == std::string::npos)
            end = v.size();
        // An empty entry counts as 0, so "5," holds 5 and then a repeating 0.
        values.push_back(std::atoi(v.substr(pos, end - pos).c_str()));
        pos = end + 1;
    }
    // A non-empty list has put at least one value in the vector, so the subtraction cannot wrap.
    // For "3,5", n = 0 gives 3, and n = 1 or n = 7 gives 5.
    return values[std::min<std::size_t>(static_cast<std::size_t>(n), values.size() - 1)];
}

std::string CallsFile()
{
    HMODULE self = nullptr;
    // Finds the module by the address of a function inside it; a null module handle would name the
    // running program instead. The reference count stays as it was, so there is nothing to free.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&CallsFile), &self);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(self, path, MAX_PATH);
    std::string file = path;
    // Keeps the path up to and including its last separator. Without a separator, npos + 1 is 0
    // and the whole string is erased, leaving a bare file name.
    file.erase(file.find_last_of("\\/") + 1);
    return file + "standin_calls.txt";
}

// Opens and closes the file for each line, so a line is there to read as soon as the call has
// returned. If the file cannot be opened, the line is dropped and the export still answers.
void Record(const char* name, const std::string& arguments = {})
{
    if (FILE* f = std::fopen(CallsFile().c_str(), "a")) {
        std::fprintf(f, "%s(%s)\n", name, arguments.c_str());
        std::fclose(f);
    }
}

// Positions in the "working" and "progress" lists. Starting a deletion or a download sets the
// matching one back to 0, so each operation plays its list from the beginning.
int g_workingCalls = 0;
int g_progressCalls = 0;

// Fills a 12-byte field: at most 11 characters of the text, the rest zeros, so it always ends in a
// terminator.
void Field(char* field, const std::string& text)
{
    std::memset(field, 0, 12);
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), 11));
}

}  // namespace

extern "C" {

VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char*, ...) {}
VKT_EXPORT void VKT_CALL TTT_LogPuts(const char*) {}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on)
{
    Record("VKT_LogDLL", std::to_string(on));
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date)
{
    Record("VKT_GetDLLInfo");
    const int result = Number("dllinfo", 0);
    // The texts are written only on success; on any other result the caller's buffers stay as they
    // were. They need room for the scripted text and its terminator.
    if (result == 0) {
        std::strcpy(version, Value("version", "9.87").c_str());
        std::strcpy(date, Value("date", "01.02.2003").c_str());
    }
    return result;
}

VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged)
{
    Record("VKT_IsDatenloggerPluged");
    const int result = Number("plugresult", 0);
    if (result == 0)
        *plugged = static_cast<char>(Number("plugged", 1));
    return result;
}

VKT_EXPORT int VKT_CALL VKT_RecordStart(void)
{
    Record("VKT_RecordStart");
    return Number("start", 0);
}

VKT_EXPORT int VKT_CALL VKT_RecordStop(void)
{
    Record("VKT_RecordStop");
    return Number("stop", 0);
}

VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void)
{
    Record("VKT_RecordTrigger");
    return Number("trigger", 0);
}

VKT_EXPORT int VKT_CALL VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount,
                                            unsigned short* recordNr)
{
    Record("VKT_RecordGetStatus");
    const int result = Number("status", 0);
    // A non-zero "status" leaves all three outputs untouched.
    if (result == 0) {
        *recordState = static_cast<unsigned char>(Number("state", 0));
        *triggerCount = static_cast<unsigned short>(Number("triggers", 0));
        *recordNr = static_cast<unsigned short>(Number("recordnr", 0));
    }
    return result;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void)
{
    Record("VKT_DeleteAllFiles");
    // Done before the result is read, so a deletion scripted to fail also restarts the "working"
    // list.
    g_workingCalls = 0;
    return Number("delete", 0);
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void)
{
    Record("VKT_DeleteAllFiles_IsWorking");
    // The first poll reads entry 0: "working=1,1,0" answers 1, 1, 0 and then stays at 0.
    return Sequence("working", g_workingCalls++, 0);
}

VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count)
{
    Record("VKT_GetNumberOfRecords");
    *count = Number("count", 0);
    // The count has been written by now, even when this result reports a failure.
    return Number("countresult", 0);
}

// The caller provides space for count rows; a failing result leaves them unwritten.
VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count)
{
    Record("VKT_GetFileInfo", std::to_string(count));
    const int result = Number("fileinfo", 0);
    if (result != 0)
        return result;
    // Recording i: "RC0000i0VKT", 11.09.2009, 15:3i:10, 1000 * i bytes.
    auto* row = static_cast<FileInfoRow*>(rows);
    for (unsigned i = 1; i <= count; ++i, ++row) {
        char text[16];
        // For i = 1 this is "RC000010VKT", 11 characters, exactly what a field can hold besides
        // its terminator.
        std::snprintf(text, sizeof text, "RC%06uVKT", i * 10);
        Field(row->name, text);
        Field(row->date, "11.09.2009");
        // Recording 1 gets 15:30:10, recording 2 gets 15:31:10.
        std::snprintf(text, sizeof text, "15:%02u:10", 29 + i);
        Field(row->time, text);
        std::snprintf(text, sizeof text, "%u", 1000 * i);
        Field(row->size, text);
    }
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path)
{
    // The path is only recorded; no file is created there.
    Record("VKT_DownloadStart", std::to_string(index) + "," + path);
    g_progressCalls = 0;
    return Number("download", 0);
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index)
{
    Record("VKT_DownloadStart2", std::to_string(index));
    g_progressCalls = 0;
    return Number("download2", 0);
}

VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void)
{
    Record("VKT_DownloadGetProgress");
    return Sequence("progress", g_progressCalls++, -1);
}

// Leaves the position in the "progress" list alone, so later polls carry on from where they were
// until another download starts.
VKT_EXPORT int VKT_CALL VKT_DownloadCancel(void)
{
    Record("VKT_DownloadCancel");
    return 0;
}

}  // extern "C"
