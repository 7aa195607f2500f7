/*
 * Works out which file a path really names, so that a download lands where the user meant and two
 * recordings do not share one file. LinkTarget follows symbolic links hop by hop, asking
 * LinkRefused before it reads each one, and hands back the last name reached. RunTargets then
 * claims both the given name and the reached one, compared through Key rather than by spelling.
 * FolderOf serves the link check, the joining of relative links and the keys. On Windows links are
 * not followed and keys are made from the text alone.
 */
#include "download_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <direct.h>

#include "posix_on_windows.h"
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <pwd.h>
#endif

namespace vkt {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

}  // namespace

// Makes one level only: a missing parent is a failure, with its cause left in errno. A name that
// already exists counts as success, so repeated calls do no harm.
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
        // A variable set to nothing counts as unset, so the next name or the default is taken.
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
    // The root keeps its slash: "/a" gives "/", while "x/y" gives "x".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

#ifndef _WIN32
namespace {

// "nobody (uid 65534)", or "uid 65534" for a user without a name.
std::string UserText(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(static_cast<unsigned long>(uid));
    // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
    // tested.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

// Whether the link `link` (its lstat in `st`) may be followed by this user:
// "" when it may, else why not. The kernel's rule for links in sticky
// folders that every user may write.
std::string LinkRefused(const std::string& link, const struct stat& st) {
    const uid_t follower = geteuid();
    if (st.st_uid == follower) return "";
    const std::string folder = FolderOf(link);
    struct stat in {};
    if (stat(folder.c_str(), &in) != 0) {
        return "refused to follow the symbolic link " + link + ": its folder " + folder +
               " cannot be checked: " + std::strerror(errno);
    }
    // One of these is enough to let the link pass. In a root-owned folder of mode 1777, a link
    // made by uid 1000 is refused to uid 1001, but one made by root is followed.
    if ((in.st_mode & S_ISVTX) == 0 || (in.st_mode & S_IWOTH) == 0 || in.st_uid == st.st_uid) return "";
    return "refused to follow the symbolic link " + link + ": it belongs to " + UserText(st.st_uid) +
           ", in the sticky folder " + folder + " that every user may write and " + UserText(in.st_uid) +
           " owns; such a link is followed only when it is this user's or the folder owner's";
}

}  // namespace
#endif

bool LinkTarget(const std::string& path, std::string& target, std::string& why) {
    why.clear();
    target = path;
#ifndef _WIN32
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A name that does not exist yet ends the walk with success, so a link to a missing file
        // yields that file's name.
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        why = LinkRefused(target, st);
        if (!why.empty()) return false;
        // The spare byte shows a link that grew after lstat: readlink then fills the whole buffer,
        // which the next test catches. Some file systems report size 0 for a link, hence the 255.
        std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(target.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return true;
        const std::string to(text.data(), static_cast<std::size_t>(n));
        // A relative link counts from the folder that holds it: "a/b" linking to "../c" becomes
        // "a/../c".
        target = to.front() == '/' || target.find('/') == std::string::npos ? to : FolderOf(target) + "/" + to;
    }
#endif
    return true;
}

bool FolderLinkAllowed(const std::string& folder, std::string& why) {
    // With a trailing slash lstat would look through the link at the folder itself, so "/tmp/a//"
    // is cut to "/tmp/a"; a lone "/" stays.
    std::string name = folder;
    while (name.size() > 1 && std::strchr(kSeparators, name.back()) != nullptr) name.pop_back();
    std::string target;
    return LinkTarget(name, target, why);
}

namespace {

// What tells `path` from another name of the file system: its folder's
// device and inode where it can be asked (else the folder's name), and the
// name in it; on Windows the whole name in one case, "/" its separator.
std::string Key(const std::string& path) {
    const std::size_t slash = path.find_last_of(kSeparators);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
#ifdef _WIN32
    std::string key = path;
    for (char& c : key) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    (void)name;
    return key;
#else
    struct stat folder {};
    // Only the folder is asked, since the file may not exist yet. "a.bin" and "./a.bin" get the
    // same key.
    if (stat(FolderOf(path).c_str(), &folder) == 0) {
        return std::to_string(static_cast<unsigned long long>(folder.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(folder.st_ino)) + "/" + name;
    }
    return path;
#endif
}

}  // namespace

bool RunTargets::Take(const std::string& path, const std::string& destination, int number, int& holder) {
    const std::string named = Key(path), reached = Key(destination);
    // Lookup and claim happen under one lock, so two threads cannot both get a name. A refusal
    // claims nothing and sets `holder` to the number that has it.
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string* key : {&named, &reached}) {
        const auto found = taken_.find(*key);
        if (found != taken_.end()) {
            holder = found->second;
            return false;
        }
    }
    taken_.emplace(named, number);
    taken_.emplace(reached, number);
    return true;
}

std::string RunTargets::Numbered(const std::string& path, int n) {
    const std::size_t slash = path.find_last_of(kSeparators);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    // A name's leading dot begins no extension.
    if (dot == std::string::npos || dot <= start) dot = path.size();
    // "out/rec.bin" with 2 gives "out/rec-2.bin"; in "a.b/rec" the dot belongs to the folder, so
    // the result is "a.b/rec-2".
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

}  // namespace vkt
