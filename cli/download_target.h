// Where a download goes: the names vkt works out for its target.
#pragma once
#include <map>
#include <mutex>
#include <string>

namespace vkt {

// Makes `folder` unless it exists; false with errno set.
bool MakeFolder(const std::string& folder);

// The folder for temporary files: $TMPDIR (on Windows %TEMP%, %TMP%), else /tmp.
std::string TemporaryFolder();

// The folder part of `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

// Where `path` leads: itself, or the file at the end of its symbolic links
// (also one that does not exist yet), in `target`. A link is followed as the
// kernel follows one where it guards links (fs.protected_symlinks), whatever
// that setting is here: a link in a sticky folder that every user may write
// (as /tmp) is not followed when it belongs neither to this user nor to the
// folder's owner, so that another user cannot lead what this user writes to
// a file of this user's. Each link of a chain is judged so. False for such a
// link, with the cause in `why` (naming the link, its owner and why).
bool LinkTarget(const std::string& path, std::string& target, std::string& why);

// `folder` when it is no link that LinkTarget refuses; else false with the
// cause in `why`. A separator at its end is not taken for part of the name.
bool FolderLinkAllowed(const std::string& folder, std::string& why);

// The files one run downloads into (the recordings of -d DIR, those of every
// logger with --device all), so that a run never puts two recordings into
// one file, also when the logger stores two under one name as the library
// shows it (a byte outside printable ASCII shown as '_', one directory entry
// twice). Shared by the threads of one run.
class RunTargets {
public:
    // Takes `path`, which leads to `destination`, for recording `number`:
    // true, unless this run took either of them before; false then, with
    // the number of the recording that took it in `holder`. Names are
    // compared as the file system compares them: the same folder however
    // reached, and on Windows without regard to case.
    bool Take(const std::string& path, const std::string& destination, int number, int& holder);

    // The `n`-th name for `path` (n from 2): "-n" before the name's
    // extension, "dir/RC00001_-2.VKT".
    static std::string Numbered(const std::string& path, int n);

private:
    std::mutex lock_;
    std::map<std::string, int> taken_;  // by Key(): the recording that took it
};

}  // namespace vkt
