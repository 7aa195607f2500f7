// The file a download goes into before it is put in place as its target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include "posix_on_windows.h"  // struct stat as the rest of vkt has it
#endif
#include <sys/stat.h>

namespace vkt {

// ".NAME.vkt-XXXXXX" in the target's folder, created exclusively, so that no
// other program or run writes it, and removed again unless it was put in
// place. It stays open: where the system can name an open file
// (/proc/self/fd), the library is given that name, so the file it writes is
// the one made here, whatever another program that may write the folder puts
// in its name's place meanwhile (a link to another file); and it is put in
// place only while its name still is that file.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // Creates it for `target` holding `marker` bytes, with the permissions
    // `mode` (less the umask); false with errno set.
    bool Create(const std::string& target, std::size_t marker, int mode);
    const std::string& Path() const { return path_; }
    // The name the library is to open.
    std::string LibraryPath() const;
    // Its size; -1 when it cannot be told.
    long long Size() const;
    // Whether its name still is the file made here.
    bool NameIsOurs() const;
    // Gives it the permissions of `like` (and where the user may, its owner
    // and group), as the file it replaces had them.
    void TakeOwnershipOf(const struct stat& like);
    // Removes it, unless its name has become another file's; false (the
    // name kept) when it could not be removed.
    bool Remove();
    // Gives up its name: it stays where it is.
    void Keep() { path_.clear(); }
    // Puts it in place as `target`, replacing a file there; false with errno
    // (EEXIST when its name has become another file's).
    bool PutInPlace(const std::string& target);

private:
    // Takes the new file `path`, open as `fd`, as its own and writes the
    // marker into it; false with errno set (the file removed) when it cannot.
    bool TakeNew(const std::string& path, int fd, std::size_t marker);

    std::string path_;
    int fd_ = -1;
};

// Says where the part of an unfinished download went: removed, or, when it
// cannot be removed, kept under its own name. `untouched` says what was left
// as it was ("one.bin is left as it was").
std::string WherePartWent(PartFile& part, const std::string& untouched);

// Writes the file `path` to standard output; false with the cause on stderr.
// A signal stops it (`interrupted` then set).
bool CopyToOutput(const std::string& path, std::uint64_t expected, bool& interrupted);

}  // namespace vkt
