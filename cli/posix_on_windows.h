// The few POSIX calls of vkt that Windows lacks, for the Windows build of
// the tool (MinGW brings unistd.h and dirent.h itself).
#pragma once
#ifdef _WIN32
// POSIX names a struct and a function alike (sigaction), which -Wshadow
// would report here as it does not in the system's own headers.
#if defined(__GNUC__)
#pragma GCC system_header
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>

inline std::tm* localtime_r(const std::time_t* seconds, std::tm* out) {
    return localtime_s(out, seconds) == 0 ? out : nullptr;
}

// File sizes past 2 GiB: the plain stat has a 32-bit size on Windows.
#define stat _stat64
#define fstat _fstat64
// No links that vkt would not follow: a name's own file is the one it names.
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }

// Ctrl-C and Ctrl-Break arrive as SIGINT through the C library; a handler
// stays installed. A sleep is not cut short by them: the tool sees the flag
// when the sleep ends.
struct sigaction {
    void (*sa_handler)(int);
    int sa_mask;
    int sa_flags;
};
inline void sigemptyset(int* mask) { *mask = 0; }
inline int sigaction(int signal, const struct sigaction* action, struct sigaction*) {
    return std::signal(signal, action->sa_handler) == SIG_ERR ? -1 : 0;
}
#ifndef SIGPIPE
#define SIGPIPE SIGINT  // no broken-pipe signal: ignoring it means keeping SIGINT's default
#endif

struct pollfd {
    int fd;
    short events;
    short revents;
};
#ifndef POLLIN
#define POLLIN 1
#endif
// Sleeps without descriptors; with one, waits until its handle is signalled
// (console input) or the time is up. Pipes are always taken as readable, so
// the read that follows waits for them.
inline int poll(pollfd* fds, unsigned count, int milliseconds) {
    const DWORD wait = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
    if (count == 0) {
        Sleep(wait);
        return 0;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fds[0].fd));
    if (GetFileType(handle) == FILE_TYPE_CHAR && WaitForSingleObject(handle, wait) != WAIT_OBJECT_0) return 0;
    fds[0].revents = POLLIN;
    return 1;
}

#endif  // _WIN32
