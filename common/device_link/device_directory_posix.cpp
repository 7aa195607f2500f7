// Where device objects live on POSIX systems, and whom they may be trusted
// from; shared by the platform layer and the logger emulator that serves them.
#include "device_link_protocol.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vkt::device_link {

namespace {

std::string Describe(const char* format, const char* path, unsigned a = 0, unsigned b = 0) {
    char text[PATH_MAX + 160];
    std::snprintf(text, sizeof text, format, path, a, b);
    return text;
}

// A folder above the device directory: whoever may rename or replace an
// entry in it could put a directory of their own in place of ours. It must
// belong to this user or root and be writable by nobody else, unless its
// sticky bit keeps others from touching our entries (as in /tmp).
bool CheckFolderAbove(const std::string& folder, std::string* why) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        *why = Describe("%s cannot be examined", folder.c_str());
        return false;
    }
    const unsigned uid = static_cast<unsigned>(getuid());
    if (st.st_uid != 0 && st.st_uid != uid) {
        *why = Describe("the folder %s above it belongs to uid %u, neither to this user (uid %u) nor to root",
                        folder.c_str(), static_cast<unsigned>(st.st_uid), uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *why = Describe("the folder %s above it is writable by others and not sticky (mode %03o)", folder.c_str(),
                        static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

}  // namespace

bool DeviceDirectory(char* out, unsigned size) {
    int n;
    if (const char* dir = std::getenv("EZUSB_DEVICE_DIR"); dir && *dir)
        n = std::snprintf(out, size, "%s", dir);
    else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        n = std::snprintf(out, size, "%s/ezusb", run);
    else
        n = std::snprintf(out, size, "/tmp/ezusb-%u", static_cast<unsigned>(getuid()));
    return n > 0 && static_cast<unsigned>(n) < size;
}

bool CheckPrivateDirectory(const char* dir, std::string* why) {
    why->clear();
    struct stat st {};
    if (lstat(dir, &st) != 0) {
        if (errno != ENOENT) *why = Describe("%s cannot be examined", dir);
        return false;
    }
    const unsigned uid = static_cast<unsigned>(getuid());
    if (S_ISLNK(st.st_mode)) {
        *why = Describe("%s is a symbolic link", dir);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = Describe("%s is no directory", dir);
        return false;
    }
    if (st.st_uid != uid) {
        *why = Describe("%s belongs to uid %u, not to this user (uid %u)", dir, static_cast<unsigned>(st.st_uid), uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = Describe("%s is writable by group or others (mode %03o)", dir, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr) {
        *why = Describe("%s cannot be examined", dir);
        return false;
    }
    for (std::string folder = real; folder.size() > 1;) {
        const std::size_t slash = folder.find_last_of('/');
        folder.resize(slash == 0 ? 1 : slash);
        if (!CheckFolderAbove(folder, why)) {
            *why = std::string(dir) + ": " + *why;
            return false;
        }
    }
    return true;
}

bool PrepareDeviceDirectory(const char* dir, std::string* why) {
    std::string reason;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) reason = Describe("%s cannot be made", dir);
    const bool ok = reason.empty() && CheckPrivateDirectory(dir, &reason);
    if (!ok && reason.empty()) reason = Describe("%s is missing", dir);
    if (why != nullptr) *why = reason;
    return ok;
}

bool CheckDeviceSocket(const char* path, std::string* why) {
    why->clear();
    struct stat st {};
    if (lstat(path, &st) != 0) return false;  // no such device object: nothing to report
    if (!S_ISSOCK(st.st_mode)) {
        *why = Describe("%s is no socket", path);
        return false;
    }
    const unsigned uid = static_cast<unsigned>(getuid());
    if (st.st_uid != uid) {
        *why = Describe("%s belongs to uid %u, not to this user (uid %u)", path, static_cast<unsigned>(st.st_uid), uid);
        return false;
    }
    return true;
}

}  // namespace vkt::device_link
