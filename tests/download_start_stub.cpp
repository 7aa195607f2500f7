// Preloaded into vkt by cli_commands_test.sh: a VKT_DownloadStart that
// reports a started download without starting one, as the library does when
// no logger answers (VKT_STUB=nothing: the file untouched) or when its
// worker cannot be created (VKT_STUB=empty: the file emptied and no worker);
// or that fails as the library does when the logger's directory cannot be
// read after the listing (VKT_STUB=fail: 1) or the file system is too small
// (VKT_STUB=refuse: 3). VKT_STUB=swap starts the library's own download
// after another program has put a link to VKT_STUB_VICTIM in the place of
// the file's name, as whoever may write the folder could.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) int VKT_DownloadStart(int index, const char* path) {
    const char* mode = std::getenv("VKT_STUB");
    if (mode == nullptr) return 0;
    if (std::strcmp(mode, "swap") == 0) {
        // The name behind an open file's name (/proc/self/fd/N), or the name given.
        std::string name = path;
        char target[4096];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (name.rfind("/proc/self/fd/", 0) == 0 && n > 0) name.assign(target, static_cast<std::size_t>(n));
        const std::string link = name + ".swap";
        if (symlink(std::getenv("VKT_STUB_VICTIM"), link.c_str()) != 0 || rename(link.c_str(), name.c_str()) != 0)
            return 99;
        auto real = reinterpret_cast<int (*)(int, const char*)>(dlsym(RTLD_NEXT, "VKT_DownloadStart"));
        return real == nullptr ? 98 : real(index, path);
    }
    if (std::strcmp(mode, "empty") == 0) {
        if (FILE* file = std::fopen(path, "wb")) std::fclose(file);
    }
    if (std::strcmp(mode, "fail") == 0) return 1;
    if (std::strcmp(mode, "refuse") == 0) return 3;
    return 0;
}
