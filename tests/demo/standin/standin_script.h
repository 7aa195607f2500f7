// The script of the stand-in logger library: what each of its exports
// returns and writes, set by the test, and the calls it received.
#pragma once

#include <VKT_API.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

struct StandinScript {
    int dllInfoResult = 0;
    std::string version = "9.87";
    std::string date = "01.02.2003";
    int pluggedResult = 0;
    char plugged = 1;
    int startResult = 0;
    int stopResult = 0;
    int triggerResult = 0;
    int statusResult = 0;
    unsigned char recordState = 0;
    unsigned short triggerCount = 0;
    unsigned short recordNr = 0;
    int countResult = 0;
    int count = 0;
    int fileInfoResult = 0;
    std::vector<FileInfoRow> rows;   // written into the caller's block, at most `count`
    int deleteResult = 0;
    std::vector<int> isWorking;      // one value per call, the last one repeats; 0 when empty
    int downloadResult = 0;
    int download2Result = 0;
    std::vector<int> progress;       // one value per call, the last one repeats; -1 when empty
    // Runs inside the export named, before it returns.
    std::function<void(const std::string& name)> during;

    std::size_t workingUsed = 0;
    std::size_t progressUsed = 0;
    std::vector<std::string> calls;  // "name(arguments)" in call order

    int Calls(const std::string& name) const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& c) { return c.rfind(name + "(", 0) == 0; }));
    }
};

extern "C" VKT_EXPORT StandinScript& VktStandin_Script();
