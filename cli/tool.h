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

// The logger a command works on (--device, --wait).
struct DeviceChoice {
    std::string name;     // "" the first that answers; "all" every attached one (download -d only)
    unsigned waitMs = 0;  // how long to wait for it to be plugged in
    bool All() const { return name == "all"; }
};

// A command's arguments, its options read.
struct Arguments {
    std::vector<std::string> words;  // what is not an option
    bool json = false;
    bool yes = false;
    bool verbose = false;
    bool quiet = false;  // no progress and no notes on stderr, only failures
    DeviceChoice device;
    // download
    std::string folder;      // -d DIR: the recordings under their stored names
    bool all = false;        // --all: every recording
    bool noClobber = false;  // --no-clobber: an existing file is skipped
    bool resume = false;     // --resume: a part kept from an unfinished run is continued
    // usb-setup
    std::string root;  // --root DIR: the files below DIR instead of /
};

}  // namespace vkt
