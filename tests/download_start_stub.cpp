// Preloaded into vkt by cli_commands_test.sh: a VKT_DownloadStart that
// reports a started download without starting one, as the library does when
// no logger answers (VKT_STUB=nothing: no file) or when its worker cannot be
// created (VKT_STUB=empty: an empty file and no worker).
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int VKT_DownloadStart(int, const char* path) {
    const char* mode = std::getenv("VKT_STUB");
    if (mode != nullptr && std::strcmp(mode, "empty") == 0) {
        if (FILE* file = std::fopen(path, "wb")) std::fclose(file);
    }
    return 0;
}
