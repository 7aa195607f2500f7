// A stand-in for the logger library with the demo's 14 exports, built under
// the real library's file name and soname and answering from a script.
// Built with VKT_STANDIN_WITHOUT_DOWNLOADSTART2 it lacks one of them.
#include "standin_script.h"

#include <algorithm>
#include <cstring>

namespace {

// Serves the exports from one script object that the test fills in and reads back. Each export
// passes through Record, which logs the call and runs the script's hook, and all but VKT_LogDLL
// return a value held in the script. The two polled exports step through lists with Next.
void Record(const std::string& name, const std::string& arguments = {})
{
    StandinScript& s = VktStandin_Script();
    s.calls.push_back(name + "(" + arguments + ")");
    // The call is logged before the hook runs, so the hook can count it. Exports read their result
    // after Record returns, so a hook can still change the outcome of the current call.
    if (s.during)
        s.during(name);
}

int Next(std::vector<int>& values, std::size_t& used, int none)
{
    // Must come before size() - 1 below, which would wrap around for an empty list.
    if (values.empty())
        return none;
    // The index is clamped to the last element while used keeps counting: {10, 50} gives 10, 50,
    // 50 over three calls.
    const int value = values[std::min(used, values.size() - 1)];
    ++used;
    return value;
}

}  // namespace

extern "C" {

// The function-local static is built on first use, and returning a reference makes the test's
// changes visible to the next export call.
VKT_EXPORT StandinScript& VktStandin_Script()
{
    static StandinScript script;
    return script;
}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on)
{
    Record("VKT_LogDLL", std::to_string(on));
    return on;
}

VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date)
{
    StandinScript& s = VktStandin_Script();
    // The strings are copied before Record, so a hook that changes them affects only a later call,
    // while the returned result is read afterwards.
    if (s.dllInfoResult == 0) {
        std::strcpy(version, s.version.c_str());
        std::strcpy(date, s.date.c_str());
    }
    Record("VKT_GetDLLInfo");
    return s.dllInfoResult;
}

VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged)
{
    StandinScript& s = VktStandin_Script();
    // Logs the value the caller passed in, before it can be overwritten.
    Record("VKT_IsDatenloggerPluged", std::to_string(int{*plugged}));
    if (s.pluggedResult == 0)
        *plugged = s.plugged;
    return s.pluggedResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordStart(void)
{
    Record("VKT_RecordStart");
    return VktStandin_Script().startResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordStop(void)
{
    Record("VKT_RecordStop");
    return VktStandin_Script().stopResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void)
{
    Record("VKT_RecordTrigger");
    return VktStandin_Script().triggerResult;
}

VKT_EXPORT int VKT_CALL VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount,
                                            unsigned short* recordNr)
{
    StandinScript& s = VktStandin_Script();
    Record("VKT_RecordGetStatus");
    if (s.statusResult == 0) {
        *recordState = s.recordState;
        *triggerCount = s.triggerCount;
        *recordNr = s.recordNr;
    }
    return s.statusResult;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void)
{
    Record("VKT_DeleteAllFiles");
    return VktStandin_Script().deleteResult;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void)
{
    Record("VKT_DeleteAllFiles_IsWorking");
    // The position lives in the script, apart from the one for progress, so the two lists advance
    // independently.
    return Next(VktStandin_Script().isWorking, VktStandin_Script().workingUsed, 0);
}

VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count)
{
    StandinScript& s = VktStandin_Script();
    // The incoming count is logged first; the script's count is then written even when countResult
    // reports a failure.
    Record("VKT_GetNumberOfRecords", std::to_string(*count));
    *count = s.count;
    return s.countResult;
}

VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count)
{
    StandinScript& s = VktStandin_Script();
    Record("VKT_GetFileInfo", std::to_string(count));
    if (s.fileInfoResult == 0) {
        const std::size_t n = std::min<std::size_t>(count, s.rows.size());
        if (n > 0) std::memcpy(rows, s.rows.data(), n * sizeof(FileInfoRow));
    }
    return s.fileInfoResult;
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path)
{
    Record("VKT_DownloadStart", std::to_string(index) + "," + path);
    return VktStandin_Script().downloadResult;
}

#ifndef VKT_STANDIN_WITHOUT_DOWNLOADSTART2
VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index)
{
    Record("VKT_DownloadStart2", std::to_string(index));
    return VktStandin_Script().download2Result;
}
#endif

VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void)
{
    Record("VKT_DownloadGetProgress");
    return Next(VktStandin_Script().progress, VktStandin_Script().progressUsed, -1);
}

}  // extern "C"
