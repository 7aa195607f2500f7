// The scripted stand-in for libVKT_API.so: the test sets what each of the six
// functions returns and writes, and reads which were called.
#ifndef VKT_CHECKTOOL_STANDIN_SCRIPT_H
#define VKT_CHECKTOOL_STANDIN_SCRIPT_H

#include <functional>
#include <string>
#include <vector>

struct StandInScript {
    int dllInfoResult = 0;
    std::string version = "7.42";
    std::string date = "24.12.2023";
    bool writeDllInfo = true;

    int plugResult = 0;
    int plugValue = 1; // below 0: the flag is left as it is

    int statusResult = 0;
    unsigned char state = 0;
    unsigned short triggerCount = 0;
    unsigned short recordNr = 0;

    int startResult = 0;
    int stopResult = 0;
    int triggerResult = 0;

    // The functions called, in order; the test may add entries of its own.
    std::vector<std::string> calls;
    // Runs inside every call, as the test's look at the window while the
    // call blocks it.
    std::function<void(const char* exportName)> during;
};

using StandInScriptFn = StandInScript* (*)();

#endif
