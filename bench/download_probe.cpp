// One download through a library given by its path, in a process of its own:
// the comparison of two builds in download_bench ("compare") runs this once
// per download, so that each build's library is the only one loaded.
//
//   download_probe LIBRARY TARGET SIZE
//
// Downloads recording 1 of the device in $EZUSB_DEVICE_DIR into TARGET and
// prints the seconds from the start until the worker has let go of the file
// with SIZE bytes in it; exit code 1 when it did not start or ended short.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download_probe LIBRARY TARGET SIZE\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "download_probe: %s\n", dlerror());
        return 1;
    }
    using Start = int (*)(int, const char*);
    using Progress = int (*)();
    auto start = reinterpret_cast<Start>(dlsym(library, "VKT_DownloadStart"));
    auto progress = reinterpret_cast<Progress>(dlsym(library, "VKT_DownloadGetProgress"));
    if (start == nullptr || progress == nullptr) {
        std::fprintf(stderr, "download_probe: the library lacks the download exports\n");
        return 1;
    }
    const char* target = argv[2];
    const auto size = static_cast<off_t>(std::strtoull(argv[3], nullptr, 10));
    auto fileSize = [&] {
        struct stat st {};
        return stat(target, &st) == 0 ? st.st_size : off_t{-1};
    };
    const auto started = std::chrono::steady_clock::now();
    if (start(1, target) != 0) return 1;
    while (!(progress() == -1 && fileSize() == size)) {
        if (progress() == -10) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.6f\n", seconds);
    std::fflush(stdout);
    // The worker's closing pause is of no interest here.
    _exit(0);
}
