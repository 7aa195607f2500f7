#include "download_target.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <direct.h>

#include "posix_on_windows.h"
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace vkt {

bool MakeFolder(const std::string& folder) {
#ifdef _WIN32
    return _mkdir(folder.c_str()) == 0 || errno == EEXIST;
#else
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

std::string TemporaryFolder() {
#ifdef _WIN32
    const char* const kNames[] = {"TMPDIR", "TEMP", "TMP"};
    const char* const kDefault = ".";
#else
    const char* const kNames[] = {"TMPDIR"};
    const char* const kDefault = "/tmp";
#endif
    for (const char* name : kNames) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return kDefault;
}

std::string FolderOf(const std::string& path) {
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("\\/");
#else
    const std::size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string LinkTarget(const std::string& path) {
#ifndef _WIN32
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return at;
        const std::string to(text.data(), static_cast<std::size_t>(n));
        at = to.front() == '/' || at.find('/') == std::string::npos ? to : FolderOf(at) + "/" + to;
    }
    return at;
#else
    return path;
#endif
}

}  // namespace vkt
