// Where device objects live on POSIX systems; shared by the platform layer
// and the logger emulator that serves them.
#include "device_link_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vkt::device_link {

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

bool PrepareDeviceDirectory(const char* dir) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(dir, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid();
}


}  // namespace vkt::device_link
