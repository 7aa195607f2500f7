/*
 * Starts a child program with its output piped back to the caller, and separately checks a file
 * against recording bytes generated afresh; the two functions share no state.
 */
#include "bench_support.h"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "volumes/fat32_volume.h"

extern char** environ;

namespace vkt::bench {

pid_t SpawnReadingFirstLine(const std::vector<std::string>& args, int* output, std::string* firstLine) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent kept this write end open, the reads below would never see end of file from
    // a child that exits without a newline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    firstLine->clear();
    // Read singly so that output after the newline stays in the pipe for the caller, who closes it
    // and reaps the child.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') *firstLine += c;
    *output = fds[0];
    return pid;
}

bool HoldsRecording(const std::string& path, std::uint32_t number, std::uint64_t size) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    std::vector<std::uint8_t> got(1 << 20), want(1 << 20);
    std::uint64_t offset = 0;
    bool same = true;
    while (same && offset < size) {
        // For 2,500,000 bytes: two rounds of 1,048,576, then one of 402,848.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), size - offset));
        same = std::fread(got.data(), 1, n, in) == n;
        vkt::sim::Fat32Volume::FillRecording(number, offset, want.data(), n);
        same = same && std::memcmp(got.data(), want.data(), n) == 0;
        offset += n;
    }
    // A file longer than `size` fails here; a shorter one has already failed in fread.
    same = same && std::fgetc(in) == EOF;
    std::fclose(in);
    return same;
}

}  // namespace vkt::bench
