#include "download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <sys/stat.h>

#include "download_run.h"
#include "download_target.h"
#include "listing.h"
#include "logger.h"
#include "progress.h"
#include "signals.h"
#include "text.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

// After a cancel each copy ends with the chunk in hand; one still copying
// after this long waits for a logger that stopped answering.
constexpr auto kCopyEndWait = std::chrono::seconds(5);
constexpr auto kSummaryPoll = std::chrono::milliseconds(100);

// A recording number N (from 1); false when `text` is none.
bool ReadNumber(const std::string& text, int& number) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || value < 1 || value > 0x7FFFFFFF) return false;
    number = static_cast<int>(value);
    return true;
}

int NoNumber(const std::string& text) {
    std::fprintf(stderr, "vkt download: '%s' is no recording number (1, 2, ... as 'vkt list' shows)\n", text.c_str());
    return kBadUsage;
}

// Recordings first to last, as N or N-M.
struct Span {
    int first = 0;
    int last = 0;
};

// The recordings a word names: N, a range N-M, or a list of both separated
// by commas ("1,3,5-7"); kBadUsage with the cause on stderr.
int ReadSpans(const std::string& word, std::vector<Span>& spans) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = word.find(',', from);
        const std::string item = word.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const std::size_t dash = item.find('-');
        Span span;
        if (dash == std::string::npos) {
            if (!ReadNumber(item, span.first)) return NoNumber(item);
            span.last = span.first;
        } else if (!ReadNumber(item.substr(0, dash), span.first) || !ReadNumber(item.substr(dash + 1), span.last)) {
            std::fprintf(stderr, "vkt download: '%s' is no range of recordings (N-M, as 1-3)\n", item.c_str());
            return kBadUsage;
        } else if (span.first > span.last) {
            std::fprintf(stderr, "vkt download: the range '%s' ends before it starts\n", item.c_str());
            return kBadUsage;
        }
        spans.push_back(span);
        if (comma == std::string::npos) return kOk;
        from = comma + 1;
    }
}

// The recordings the words name; kBadUsage for a word that names none.
int ReadSelection(const std::vector<std::string>& words, std::vector<Span>& spans) {
    for (const std::string& word : words) {
        if (const int code = ReadSpans(word, spans); code != kOk) return code;
    }
    return kOk;
}

// The first exit code that is not kOk, a signal's before all others.
void Merge(int& code, int next) {
    if (next == kOk || code > 128) return;
    if (code == kOk || next > 128) code = next;
}

// A name that may be a file's in a folder: not empty, not "." or "..", no
// separator.
bool UsableName(const std::string& name) {
#ifdef _WIN32
    const char* const kForbidden = "/\\:";
#else
    const char* const kForbidden = "/";
#endif
    return !name.empty() && name != "." && name != ".." && name.find_first_of(kForbidden) == std::string::npos;
}

// `folder` made unless it is there; false with the cause on stderr. A link
// at its name is followed only as LinkTarget follows links.
bool FolderReady(const std::string& folder, const std::string& prefix) {
    struct stat st {};
    if (std::string why; !FolderLinkAllowed(folder, why)) {
        WriteLine(stderr, prefix + why + "; nothing was written");
        return false;
    }
    if (!MakeFolder(folder)) {
        WriteLine(stderr, prefix + "cannot make the folder " + folder + ": " + std::strerror(errno));
        return false;
    }
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        WriteLine(stderr, prefix + folder + " is no folder");
        return false;
    }
    return true;
}

// The recordings to download from one logger: those numbered, or all.
struct Selection {
    bool all = false;
    std::vector<Span> spans;
};

// "recording 5" or "recordings 5-7".
std::string Recordings(int first, int last) {
    return first == last ? "recording " + std::to_string(first)
                         : "recordings " + std::to_string(first) + "-" + std::to_string(last);
}

// The listed recordings `selection` names, each once, in the order named;
// numbers the logger does not have are said on stderr and make `code`
// kFailed.
std::vector<vktl_recording> Selected(const Listing& listing, const Selection& selection, const std::string& prefix,
                                     int& code) {
    if (selection.all) return listing.rows;
    const int count = listing.Count();
    std::vector<vktl_recording> chosen;
    std::vector<bool> taken(static_cast<std::size_t>(count) + 1, false);
    for (const Span& span : selection.spans) {
        for (int number = span.first; number <= span.last && number <= count; ++number) {
            if (taken[static_cast<std::size_t>(number)]) continue;
            taken[static_cast<std::size_t>(number)] = true;
            chosen.push_back(listing.rows[static_cast<std::size_t>(number - 1)]);
        }
        if (span.last > count) {
            const int missing = span.first > count ? span.first : count + 1;
            WriteLine(stderr, prefix + "there " + (missing == span.last ? "is no " : "are no ") +
                                  Recordings(missing, span.last) + "; the logger has " + std::to_string(count));
            Merge(code, kFailed);
        }
    }
    return chosen;
}

// The target of `recording` in `folder`: the file named as the logger
// stores it, unless this run took that file for an earlier recording; then
// the first numbered name that is free in this run ("RC00001_-2.VKT"), said
// on stderr. kFailed, with the cause on stderr, for a stored name that can
// be no file's name or a target that cannot be used.
int NamedTarget(const std::string& folder, const vktl_recording& recording, const RunSettings& settings,
                RunTargets& taken, DownloadTarget& target) {
    const std::string name = recording.name;
    if (!UsableName(name)) {
        WriteLine(stderr, settings.prefix + "recording " + std::to_string(recording.number) + " is stored as '" +
                              TerminalText(name) + "', which can be no file's name; it is not downloaded");
        return kFailed;
    }
    const std::string path = folder + "/" + name;
    int first = 0;
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? path : RunTargets::Numbered(path, n);
        if (const int code = ChooseTarget(&candidate, recording.number, target, settings.prefix); code != kOk)
            return code;
        int holder = 0;
        if (taken.Take(target.path, target.destination, recording.number, holder)) break;
        if (first == 0) first = holder;
    }
    if (first != 0) {  // said even with -q: the file is not where its name says
        WriteLine(stderr, settings.prefix + path + " is recording " + std::to_string(first) +
                              "'s file in this run; recording " + std::to_string(recording.number) + " (stored as " +
                              name + ") goes into " + target.path);
    }
    return kOk;
}

// The recordings of one logger into `folder`, one after the other; with a
// slot, among several loggers at once. Stops at a signal.
int DownloadInto(const Logger& logger, const std::vector<vktl_recording>& recordings, const std::string& folder,
                 const RunSettings& settings, RunTargets& taken) {
    int code = kOk;
    std::vector<std::unique_ptr<DownloadRun>> runs;
    std::vector<DownloadTarget> targets(recordings.size());
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        if (NamedTarget(folder, recordings[i], settings, taken, targets[i]) != kOk) {
            Merge(code, kFailed);
            runs.emplace_back();
            continue;
        }
        runs.push_back(std::make_unique<DownloadRun>(logger, recordings[i], targets[i], settings));
        if (settings.slot != nullptr) settings.slot->planned += recordings[i].size;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (SignalCame()) return Interrupted();
        if (!runs[i]) continue;
        const int result = runs[i]->Run();
        // The summary counts a recording whole once its run has ended.
        if (settings.slot != nullptr) settings.slot->finished += recordings[i].size;
        Merge(code, result);
        if (result > 128) break;
    }
    return code;
}

// ---- several loggers at once ----

// One logger's thread: its own handle, its listing, its recordings into
// `folder`/<logger>/.
struct LoggerShare {
    std::string name;
    GroupSlot slot;
    int code = kOk;
    std::thread thread;
};

void DownloadFromLogger(LoggerShare& share, const Selection& selection, const std::string& folder,
                        RunSettings settings, RunTargets& taken) {
    settings.prefix = "vkt: " + share.name + ": ";
    settings.slot = &share.slot;
    Logger logger;
    Listing listing;
    const std::string own = folder + "/" + share.name;
    if (!UsableName(share.name)) {
        WriteLine(stderr, settings.prefix + "no folder can be named so");
        share.code = kFailed;
    } else if (logger.Open(DeviceChoice {share.name, 0}) != VKTL_OK) {
        WriteLine(stderr, settings.prefix + "no logger plugged in");
        share.code = kFailed;
    } else if (!ReadListing(logger, listing, settings.prefix) || !FolderReady(own, settings.prefix)) {
        share.code = kFailed;
    } else {
        int code = kOk;
        const std::vector<vktl_recording> chosen = Selected(listing, selection, settings.prefix, code);
        Merge(code, DownloadInto(logger, chosen, own, settings, taken));
        share.code = code;
    }
    share.slot.done = true;
}

// The loggers attached now (within --wait for the first).
std::vector<std::string> AttachedLoggers(unsigned waitMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const int count = vktl_list_devices(nullptr, 0);
        std::vector<vktl_device_info> devices(static_cast<std::size_t>(count > 0 ? count : 0));
        const int listed = vktl_list_devices(devices.data(), count);
        std::vector<std::string> names;
        for (int i = 0; i < listed && i < count; ++i) names.emplace_back(devices[static_cast<std::size_t>(i)].name);
        if (!names.empty() || Clock::now() >= until) return names;
        Pause(std::chrono::milliseconds(200));
    }
}

// The summary of every share's copies until all have ended; the signals
// cancel them all, and copies that do not end within 5 s of it are given up.
int WatchGroup(std::vector<std::unique_ptr<LoggerShare>>& shares, bool quiet) {
    SummaryView summary(quiet, static_cast<int>(shares.size()));
    bool cancelled = false;
    Clock::time_point cancelTime {};
    for (;;) {
        bool allDone = true;
        std::uint64_t copied = 0, planned = 0;
        for (auto& share : shares) {
            std::lock_guard<std::mutex> guard(share->slot.lock);
            allDone = allDone && share->slot.done;
            planned += share->slot.planned;
            copied += share->slot.finished;
            if (CopyWatch* copying = share->slot.copying) {
                copied += copying->held.load();
                if (cancelled) copying->Cancel();
            }
        }
        if (allDone) {
            if (!cancelled) summary.Update(copied, planned);
            break;
        }
        if (!cancelled && SignalCame()) {
            cancelled = true;
            cancelTime = Clock::now();
            summary.Finish();
            if (!quiet) WriteLine(stderr, "vkt: cancelling the downloads...");
            continue;
        }
        if (cancelled && Clock::now() - cancelTime > kCopyEndWait) {
            // The locks stay taken: no share goes on after its report.
            std::vector<std::unique_lock<std::mutex>> held;
            for (auto& share : shares) {
                held.emplace_back(share->slot.lock);
                if (share->slot.copying != nullptr && share->slot.run != nullptr)
                    share->slot.run->ReportAbandoned(share->slot.copying->held.load());
            }
            EndNow(Interrupted());
        }
        if (!cancelled) summary.Update(copied, planned);
        Pause(kSummaryPoll);
    }
    summary.Finish();
    int code = kOk;
    for (auto& share : shares) {
        share->thread.join();
        Merge(code, share->code);
    }
    return cancelled ? Interrupted() : code;
}

int DownloadFromAll(const Arguments& args, const Selection& selection, const RunSettings& settings) {
    if (!FolderReady(args.folder, "vkt: ")) return kFailed;
    const std::vector<std::string> names = AttachedLoggers(args.device.waitMs);
    if (names.empty()) {
        std::fprintf(stderr, "vkt: no logger plugged in\n");
        return kFailed;
    }
    CatchInterrupts();
    std::vector<std::unique_ptr<LoggerShare>> shares;
    for (const std::string& name : names) {
        shares.push_back(std::make_unique<LoggerShare>());
        shares.back()->name = name;
    }
    // Every logger's files in one run: the threads end before it does.
    RunTargets taken;
    for (auto& share : shares) {
        LoggerShare* own = share.get();
        share->thread = StartWorker([own, &selection, &args, settings, &taken] {
            DownloadFromLogger(*own, selection, args.folder, settings, taken);
        });
    }
    return WatchGroup(shares, args.quiet);
}

// ---- one logger ----

int DownloadOne(const Arguments& args, const RunSettings& settings) {
    std::vector<Span> spans;
    if (const int code = ReadSpans(args.words[0], spans); code != kOk) return code;
    if (args.words[0].find_first_of(",-") != std::string::npos) {
        std::fprintf(stderr, "vkt download: '%s' names several recordings; they go into a folder: -d DIR\n",
                     args.words[0].c_str());
        return kBadUsage;
    }
    const int number = spans[0].first;
    DownloadTarget target;
    if (const int code = ChooseTarget(args.words.size() > 1 ? &args.words[1] : nullptr, number, target); code != kOk)
        return code;
    if (target.toOutput && settings.noClobber) {
        std::fprintf(stderr, "vkt download: --no-clobber takes a FILE, not '-'\n");
        return kBadUsage;
    }
    Logger logger;
    Listing listing;
    if (!OpenLogger(args.device, logger) || !ReadListing(logger, listing)) return kFailed;
    if (number > listing.Count()) {
        std::fprintf(stderr, "vkt: there is no recording %d; the logger has %d\n", number, listing.Count());
        return kFailed;
    }
    DownloadRun run(logger, listing.rows[static_cast<std::size_t>(number - 1)], target, settings);
    return run.Run();
}

int DownloadToFolder(const Arguments& args, const Selection& selection, const RunSettings& settings) {
    if (!FolderReady(args.folder, "vkt: ")) return kFailed;
    Logger logger;
    Listing listing;
    if (!OpenLogger(args.device, logger) || !ReadListing(logger, listing)) return kFailed;
    int code = kOk;
    const std::vector<vktl_recording> chosen = Selected(listing, selection, settings.prefix, code);
    RunTargets taken;
    Merge(code, DownloadInto(logger, chosen, args.folder, settings, taken));
    return code;
}

}  // namespace

int Download(const Arguments& args) {
    RunSettings settings;
    settings.quiet = args.quiet;
    settings.resume = args.resume;
    settings.noClobber = args.noClobber;
    if (args.folder.empty()) {
        if (args.device.All()) {
            std::fprintf(stderr, "vkt download: --device all needs -d DIR\n");
            return kBadUsage;
        }
        return DownloadOne(args, settings);
    }
    settings.stamp = true;
    Selection selection;
    selection.all = args.all;
    if (const int code = ReadSelection(args.words, selection.spans); code != kOk) return code;
    return args.device.All() ? DownloadFromAll(args, selection, settings)
                             : DownloadToFolder(args, selection, settings);
}

}  // namespace vkt
