// The file a download goes into before it is put in place as its target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#ifdef _WIN32
#include "posix_on_windows.h"  // struct stat as the rest of vkt has it
#endif
#include <sys/stat.h>

namespace vkt {

// A file in the target's folder, made by vkt and kept open: the library is
// handed its descriptor (vktl_download_fd), so the file it writes is the
// one made here, whatever another program that may write the folder puts
// in its name's place meanwhile; and it is put in place only while its name
// still is that file. Removed at the end of its scope unless it was put in
// place or kept.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // A new file ".NAME.vkt-XXXXXX" for `target`, created exclusively with
    // the permissions `mode` (less the umask); false with errno set.
    bool Create(const std::string& target, int mode);

    // The part that a run with --resume keeps for `target` under a name of
    // its own, ".NAME.vkt-partial-IIIIIIII" (`identity`: the recording's,
    // eight hex digits), so that a part of another recording is never taken
    // for it. Made anew when it is not there; else opened without following
    // a link, and taken only when it is a regular file of this user with no
    // other name and no other run writes it. False with the cause in `why`.
    bool OpenKept(const std::string& target, const std::string& identity, int mode, std::string& why);

    const std::string& Path() const { return path_; }
    // The open file as vktl_download_fd takes it (a Windows HANDLE there).
    std::intptr_t Descriptor() const;
    // Its size; -1 when it cannot be told.
    long long Size() const;
    // Cuts it to `length` bytes, the next write at its end; false with errno set.
    bool CutTo(std::uint64_t length);
    // Whether its name still is the file made here.
    bool NameIsOurs() const;
    // Gives it the permissions of `like` (and where the user may, its owner
    // and group), as the file it replaces had them.
    void TakeOwnershipOf(const struct stat& like);
    // Its modification time: `moment`, or now when `moment` is null.
    void SetModified(const std::time_t* moment);
    // Removes it, unless its name has become another file's; false (the
    // name kept) when it could not be removed.
    bool Remove();
    // Gives up its name: it stays where it is.
    void Keep() { path_.clear(); }
    // Puts it in place as `target`, replacing a file there unless `replace`
    // is false; false with errno (EEXIST when its name has become another
    // file's, or when `replace` is false and `target` exists).
    bool PutInPlace(const std::string& target, bool replace);
    // Writes it to standard output; false with the cause on stderr (errno
    // ENOSPC when the output's file system is full). A signal stops it
    // (`interrupted` then set).
    bool CopyToOutput(std::uint64_t expected, bool& interrupted) const;

private:
    void Close();

    std::string path_;
    int fd_ = -1;
};

// The name of the part of `target` ("dir/.one.bin.vkt-" + `suffix`), the
// name shortened where the folder's limit of a name's length asks for it.
std::string PartName(const std::string& target, const std::string& suffix);

}  // namespace vkt
