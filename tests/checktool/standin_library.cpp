// A libVKT_API.so whose six functions the check tool's tests script. Built
// twice: complete, and without VKT_RecordGetStatus.
#include "standin_script.h"

#include <VKT_API.h>

#include <cstring>

// The function-local static gives one script for the loaded library, built at the first call. A
// test that looks this function up by its unmangled name changes the same object that the six
// functions read.
extern "C" __attribute__((visibility("default"))) StandInScript* StandIn_Script()
{
    static StandInScript script;
    return &script;
}

namespace {

// Logs the name before running the hook, so the hook already finds its own call at the end of the
// list. Callers read results only after this returns, so values the hook sets still apply to the
// current call.
StandInScript& enter(const char* name)
{
    StandInScript& s = *StandIn_Script();
    s.calls.emplace_back(name);
    if (s.during)
        s.during(name);
    return s;
}

} // namespace

extern "C" {

int VKT_GetDLLInfo(char* version, char* date)
{
    StandInScript& s = enter("VKT_GetDLLInfo");
    // strcpy takes no buffer size, so the caller's buffers must hold each string plus its
    // terminator: 5 and 11 bytes with the default texts.
    if (s.writeDllInfo) {
        std::strcpy(version, s.version.c_str());
        std::strcpy(date, s.date.c_str());
    }
    return s.dllInfoResult;
}

int VKT_IsDatenloggerPluged(char* plugged)
{
    StandInScript& s = enter("VKT_IsDatenloggerPluged");
    if (s.plugValue >= 0)
        *plugged = static_cast<char>(s.plugValue);
    return s.plugResult;
}

#ifndef STANDIN_LACKS_RECORD_GET_STATUS
int VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount, unsigned short* recordNr)
{
    StandInScript& s = enter("VKT_RecordGetStatus");
    *recordState = s.state;
    *triggerCount = s.triggerCount;
    *recordNr = s.recordNr;
    return s.statusResult;
}
#endif

int VKT_RecordStart() { return enter("VKT_RecordStart").startResult; }
int VKT_RecordStop() { return enter("VKT_RecordStop").stopResult; }
int VKT_RecordTrigger() { return enter("VKT_RecordTrigger").triggerResult; }

} // extern "C"
