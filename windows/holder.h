// Starts this program again as a second process that takes a lock and keeps
// it until it is killed, and waits until it has taken the lock.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace vkt::wincheck {

// Runs "<this program> <mode> <name>"; the holder writes "holding\n" to its
// standard output once it holds the lock. Null when it did not get there.
inline HANDLE StartHolder(const char* mode, const char* name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return nullptr;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" " + mode + " " + name;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return nullptr;
    }
    CloseHandle(process.hThread);
    std::string line;
    char c;
    DWORD got = 0;
    while (line.find('\n') == std::string::npos && ReadFile(readEnd, &c, 1, &got, nullptr) && got == 1) line += c;
    CloseHandle(readEnd);
    if (line.rfind("holding", 0) != 0) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        return nullptr;
    }
    return process.hProcess;
}

// Kills the holder while it holds its lock and waits until it is gone.
inline void KillHolder(HANDLE process) {
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

// The holder's side: report, then keep the lock until killed.
[[noreturn]] inline void HoldForever() {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "holding\n", 8, &written, nullptr);
    for (;;) Sleep(INFINITE);
}

}  // namespace vkt::wincheck
