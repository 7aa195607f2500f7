// The script of the stand-in logger library (standin_library.cpp): what each
// of its 18 exports returns and writes, and the calls it received.
//
// A test in the library's own process sets the script through
// VktStandin_Script(), between calls and from inside them (`during`). A
// program started by another process, as the Windows checks start theirs,
// gets its script from the environment variable VKT_STANDIN instead, read
// into the same struct when the library is first called:
//
//   VKT_STANDIN="key=value;key=value"
//
// with these keys, each setting the members beside it:
//
//   version, date            version, date
//   dllinfo                  dllInfoResult
//   plugresult, plugged      pluggedResult, plugged
//   start, stop, trigger     startResult, stopResult, triggerResult
//   usbadrresult, usbadr     usbAdrResult, usbAdr
//   status                   statusResult
//   state, triggers, recordnr  recordState, triggerCount, recordNr
//   countresult, count       countResult, count, and `count` rows: recording
//                            i (from 1) is "RC0000i0VKT" of 11.09.2009,
//                            15:(29 + i):10, 1000 * i bytes
//   fileinfo                 fileInfoResult
//   delete, working          deleteResult, isWorking (a comma list: "1,0")
//   download, download2      downloadResult, download2Result
//   progress                 progress (a comma list: "40,-1")
//
// Such a library also appends each call as a line to standin_calls.txt in
// its own folder (callsFile), where the other process reads them.
#pragma once

#include <VKT_API.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct StandinScript {
    // VKT_GetDLLInfo: the texts are written unless writeDllInfo is false,
    // whatever the result, so that a test sees what a caller makes of texts
    // that come with a failure.
    int dllInfoResult = 0;
    std::string version = "9.87";
    std::string date = "01.02.2003";
    bool writeDllInfo = true;

    // VKT_IsDatenloggerPluged: `plugged` goes into the caller's flag whatever
    // the result; below 0 the flag is left as it is.
    int pluggedResult = 0;
    int plugged = 1;

    int startResult = 0;
    int stopResult = 0;
    int triggerResult = 0;

    // VKT_RecordGetUSBAdr: `usbAdr` is written whatever the result.
    int usbAdrResult = 0;
    unsigned char usbAdr = 0;

    // VKT_RecordGetStatus: the three values are written whatever the result.
    int statusResult = 0;
    unsigned char recordState = 0;
    unsigned short triggerCount = 0;
    unsigned short recordNr = 0;

    // VKT_GetNumberOfRecords: `count` is written whatever the result.
    int countResult = 0;
    int count = 0;

    // VKT_GetFileInfo: on result 0 the rows are copied into the caller's
    // block, at most as many as it asks for.
    int fileInfoResult = 0;
    std::vector<FileInfoRow> rows;

    int deleteResult = 0;
    // VKT_DeleteAllFiles_IsWorking: one value per call since the last
    // VKT_DeleteAllFiles, the last one repeating; 0 when empty.
    std::vector<int> isWorking;

    int downloadResult = 0;
    int download2Result = 0;
    // VKT_DownloadGetProgress: one value per call since the last start of a
    // download, the last one repeating; VKT_PROGRESS_IDLE when empty.
    std::vector<int> progress;

    // Runs inside every export, after its call has been recorded and before
    // it writes anything: the test's look at the caller while the call blocks.
    std::function<void(const std::string& exportName)> during;

    // Every call as "name(arguments)", in order; a test may add its own entries.
    std::vector<std::string> calls;
    // When not empty, every call is appended to this file as a line too.
    std::string callsFile;

    std::size_t workingUsed = 0;
    std::size_t progressUsed = 0;

    // How many calls of the export `name` were recorded.
    int Calls(const std::string& name) const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& c) { return c.rfind(name + "(", 0) == 0; }));
    }
};

// The script of this library instance. A test that loads the library itself
// looks it up by name, as a StandinScriptFn.
extern "C" VKT_EXPORT StandinScript* VktStandin_Script();
using StandinScriptFn = StandinScript* (*)();
