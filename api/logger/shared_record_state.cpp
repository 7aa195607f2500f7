/*
 * Sends start and stop commands to a logger and keeps the moments of the last of each in a small
 * checksummed file that several processes share. A gated command takes the device lock, loads the
 * moments, has RecordViewAt judge them, sends the frame and then stores the new moment, all before
 * the lock goes. The noted variant sends without asking the model and only records the result.
 * Whatever cannot be loaded or decoded counts as default moments, so a bad file never stops the
 * caller with an error.
 */
#include "logger/shared_record_state.h"

#include <cinttypes>
#include <cstdio>

#include "byte_order.h"
#include "logger/command_frames.h"
#include "platform/diagnostic_log.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

// Layout of the state file, all fields little-endian:
//   0  "VKRS"            8  boot identity (u64)   24  start moment (u64, ms)
//   4  version 1 (u32)  16  flags (u32)           32  stop moment (u64, ms)
//                       20  0 (u32)               40  CRC-32 of bytes 0..39
//                                                 44  0 (u32)
constexpr std::uint8_t kMagic[4] = {'V', 'K', 'R', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kStarted = 1;
constexpr std::uint32_t kStopped = 2;
// Both the number of bytes under the checksum and the offset at which the checksum itself is
// stored.
constexpr std::size_t kChecked = 40;

// Bitwise CRC-32 in its reflected form, with the register inverted before and after.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Neither takes the lock nor asks the model; both are left to the callers.
bool SendRecordingFrame(DeviceChannel& channel, bool start) {
    return SendFrame(channel, kControllerAddress, start ? kCommandStartRecording : kCommandStopRecording,
                     kRecordingBody);
}

// "record-state-Ezusb-0-" and a hash of the lock's name: the device object's
// name for the reader, the lock for the logger.
bool StatePath(const char* deviceName, std::string* path, bool quiet) {
    std::string key;
    if (deviceName == nullptr || *deviceName == '\0' ||
        !platform::DeviceLockKey(platform::DeviceObjectPath(deviceName).c_str(), &key))
        return false;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // Without the cast, a char above 0x7F would be sign-extended where char is signed, and the
    // same key would hash to another file name.
    for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string name = "record-state-";
    for (const char* c = deviceName; *c != '\0'; ++c) {
        // Anything else, a path separator included, becomes '_', so the device name cannot lead
        // out of the folder. Names that become alike here still differ by the hash when their lock
        // keys differ.
        const bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                           *c == '-' || *c == '.' || *c == '_';
        name += plain ? *c : '_';
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%016" PRIx64, hash);
    return platform::StateFilePath((name + suffix).c_str(), path, quiet);
}

// The moments stored at `path`; Fresh (nothing) when there is no good file.
RecordMoments Load(const std::string& path, std::uint64_t now) {
    // One byte more than a valid file, so that a longer one can show as a length that
    // DecodeRecordMoments refuses.
    std::uint8_t data[kStateFileSize + 1];
    std::size_t length = 0;
    RecordMoments moments;
    if (!platform::ReadStateFile(path.c_str(), data, sizeof data, &length) ||
        !DecodeRecordMoments(data, length, now, &moments))
        return RecordMoments{};
    return moments;
}

bool Store(const std::string& path, const RecordMoments& moments) {
    std::uint8_t data[kStateFileSize];
    EncodeRecordMoments(moments, platform::BootIdentity(), data);
    return platform::ReplaceStateFile(path.c_str(), data, sizeof data);
}

// Why the model refuses the start (or stop) in `view`.
std::string Refusal(const RecordView& view, bool start) {
    const auto ago = static_cast<unsigned long long>(view.sinceMs / 1000);
    // Rounded up, while the elapsed time is rounded down: 4200 ms left reads as 5 s, so waiting
    // the time shown is never too short.
    const auto in = static_cast<unsigned long long>((view.permittedInMs + 999) / 1000);
    char text[256];
    switch (view.phase) {
        case RecordPhase::kWaitingForRecord:
            if (start)
                std::snprintf(text, sizeof text, "start refused: a recording started %llu s ago is waiting for record (%d s)",
                              ago, kWaitForRecordSeconds);
            else
                std::snprintf(text, sizeof text,
                              "stop refused: a recording started %llu s ago is waiting for record (%d s); "
                              "a stop is permitted in %llu s",
                              ago, kWaitForRecordSeconds, in);
            break;
        case RecordPhase::kRecording:
            std::snprintf(text, sizeof text, "start refused: a recording started %llu s ago is running", ago);
            break;
        case RecordPhase::kStopping:
        case RecordPhase::kStopped:
            if (start && view.lagSeconds > 0)
                std::snprintf(text, sizeof text,
                              "start refused: a stop was sent %llu s ago and its lag of %d s runs down; "
                              "a start is permitted in %llu s",
                              ago, view.lagSeconds, in);
            else if (start)
                std::snprintf(text, sizeof text, "start refused: a stop was sent %llu s ago; a start is permitted in %llu s",
                              ago, in);
            else
                std::snprintf(text, sizeof text, "stop refused: a stop was sent %llu s ago and no recording has started since",
                              ago);
            break;
        case RecordPhase::kFresh:
            std::snprintf(text, sizeof text, "%s refused", start ? "start" : "stop");
            break;
    }
    return text;
}

// `moments` with the command sent at `now` as the last of its kind.
RecordMoments WithCommand(RecordMoments moments, bool start, std::uint64_t now) {
    (start ? moments.started : moments.stopped) = true;
    (start ? moments.startMs : moments.stopMs) = now;
    // The other command's flag and moment stay as loaded, so the file holds the last of each kind.
    return moments;
}

Sent SharedCommand(DeviceChannel& channel, bool start, std::string* refusal) {
    // The model is read, tested and changed while the device is held, so that
    // of two processes asking at once, one sees the other's command.
    CommandLock hold(channel);
    if (!hold.Held()) return Sent::kNotWritten;
    const char* name = channel.DeviceName();
    std::string path;
    const bool kept = StatePath(name, &path, false);
    // Read only once the lock is held. Taken before a wait for it, this moment could lie behind
    // one that another process stored meanwhile, and the decoder would drop the file as holding a
    // moment still to come.
    const std::uint64_t now = platform::NowMilliseconds();
    const RecordMoments moments = kept ? Load(path, now) : RecordMoments{};
    const RecordView view = RecordViewAt(moments, now);
    if (!(start ? view.startPermitted : view.stopPermitted)) {
        *refusal = Refusal(view, start);
        return Sent::kDenied;
    }
    // Returns before the store, so a frame that was not written leaves the model as it was.
    if (!SendRecordingFrame(channel, start)) return Sent::kNotWritten;
    // The frame went out: a model that cannot be kept does not undo it.
    if (!kept)
        LogPrintf("Error  RecordState: %s has no state file; its record state is not kept\n", name);
    else if (!Store(path, WithCommand(moments, start, now)))
        LogPrintf("Error  RecordState: the record state of %s could not be stored in %s\n", name, path.c_str());
    return Sent::kWritten;
}

}  // namespace

void EncodeRecordMoments(const RecordMoments& m, std::uint64_t bootIdentity, std::uint8_t* out) {
    // Clears the reserved words at 20 and 44 too, which decoding requires to be zero.
    for (std::size_t i = 0; i < kStateFileSize; ++i) out[i] = 0;
    for (std::size_t i = 0; i < sizeof kMagic; ++i) out[i] = kMagic[i];
    PutLe32(out + 4, kVersion);
    PutLe(out + 8, bootIdentity, 8);
    // A start alone at 5000 gives flags 1, 5000 at offset 24 and 0 at offset 32; a moment without
    // its flag would be refused on reading.
    PutLe32(out + 16, (m.started ? kStarted : 0) | (m.stopped ? kStopped : 0));
    PutLe(out + 24, m.started ? m.startMs : 0, 8);
    PutLe(out + 32, m.stopped ? m.stopMs : 0, 8);
    // Must come last, as it covers every field written above.
    PutLe32(out + kChecked, Crc32(out, kChecked));
}

bool DecodeRecordMoments(const std::uint8_t* data, std::size_t length, std::uint64_t now, RecordMoments* out) {
    // Comes first because the reads below reach up to byte 47. *out is written only after every
    // check has passed.
    if (length != kStateFileSize) return false;
    for (std::size_t i = 0; i < sizeof kMagic; ++i)
        if (data[i] != kMagic[i]) return false;
    // The word at 44 lies behind the checksummed bytes, so this test alone covers it.
    if (GetLe32(data + 4) != kVersion || GetLe32(data + 20) != 0 || GetLe32(data + 44) != 0) return false;
    if (GetLe32(data + kChecked) != Crc32(data, kChecked)) return false;
    if (!platform::IsThisBoot(GetLe64(data + 8))) return false;
    const std::uint32_t flags = GetLe32(data + 16);
    if ((flags & ~(kStarted | kStopped)) != 0) return false;
    RecordMoments m;
    m.started = (flags & kStarted) != 0;
    m.startMs = GetLe64(data + 24);
    m.stopped = (flags & kStopped) != 0;
    m.stopMs = GetLe64(data + 32);
    // A moment of a command not sent, or one still to come, is no moment of
    // this clock: the file is not to be trusted.
    if ((!m.started && m.startMs != 0) || (!m.stopped && m.stopMs != 0)) return false;
    // A moment equal to now passes, as when a command is stored and read back within the same
    // millisecond.
    if ((m.started && m.startMs > now) || (m.stopped && m.stopMs > now)) return false;
    *out = m;
    return true;
}

Sent SharedStartRecording(DeviceChannel& channel, std::string* refusal) { return SharedCommand(channel, true, refusal); }

Sent SharedStopRecording(DeviceChannel& channel, std::string* refusal) { return SharedCommand(channel, false, refusal); }

RecordView SharedRecordView(const char* deviceName) {
    std::string path;
    const std::uint64_t now = platform::NowMilliseconds();
    return RecordViewAt(StatePath(deviceName, &path, false) ? Load(path, now) : RecordMoments{}, now);
}

// The result tells only whether the frame was written; a note that could not be made does not
// change it.
bool SendNotedRecordingFrame(DeviceChannel& channel, bool start) {
    CommandLock hold(channel);
    if (!SendRecordingFrame(channel, start)) return false;
    std::string path;
    if (hold.Held() && StatePath(channel.DeviceName(), &path, true)) {
        const std::uint64_t now = platform::NowMilliseconds();
        // Loads afresh under the lock, so the other command's moment, perhaps stored by another
        // process, is carried over.
        Store(path, WithCommand(Load(path, now), start, now));
    }
    return true;
}

bool SharedStateFile(const char* deviceName, std::string* path) { return StatePath(deviceName, path, true); }

}  // namespace vkt
