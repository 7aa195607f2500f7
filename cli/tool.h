// What every command of vkt shares: its exit codes and its arguments.
#pragma once
#include <string>
#include <vector>

namespace vkt {

// Exit codes shared by all commands, and the two of download alone. A signal
// that ended a command gives 128 + the signal (Interrupted() in signals.h).
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kNoRoom = 3;      // too little free space for the recording before the start
constexpr int kOutOfSpace = 4;  // the file system ran out of space during the download

// A command's arguments, its options read.
struct Arguments {
    std::vector<std::string> words;  // what is not an option
    bool json = false;
    bool yes = false;
    bool verbose = false;
    bool quiet = false;  // no progress and no notes on stderr, only failures
};

}  // namespace vkt
