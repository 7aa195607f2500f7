// Preloaded into vkt by cli_commands_test.sh: a VKT_DownloadStart that
// reports a started download without starting one, as the library does when
// no logger answers (VKT_STUB=nothing: the file untouched) or when its
// worker cannot be created (VKT_STUB=empty: the file emptied and no worker);
// or that fails as the library does when the logger's directory cannot be
// read after the listing (VKT_STUB=fail: 1) or the file system is too small
// (VKT_STUB=refuse: 3).
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int VKT_DownloadStart(int, const char* path) {
    const char* mode = std::getenv("VKT_STUB");
    if (mode == nullptr) return 0;
    if (std::strcmp(mode, "empty") == 0) {
        if (FILE* file = std::fopen(path, "wb")) std::fclose(file);
    }
    if (std::strcmp(mode, "fail") == 0) return 1;
    if (std::strcmp(mode, "refuse") == 0) return 3;
    return 0;
}
