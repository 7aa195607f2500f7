// The record-state model of the handles (vktl.h): one per logger, shared by
// every process of the user, so that any process reports the state that the
// logger's last start and stop imply, and two processes cannot both pass the
// model's gate.
//
// The model is kept as the moments of the last start and stop sent
// (RecordMoments, read with the watchers' timing by RecordViewAt) in a small
// file per logger in the user's folder of the named mutexes
// (platform::StateFilePath), named after the logger's device object and its
// cross-process lock, so that it belongs to the logger as the lock does. It
// is read and changed while the device's lock is held across processes; a
// missing, damaged or implausible file (another boot's, a moment still to
// come) reads as Fresh.
//
// The exports (VKT_API.h) keep their own model per process (library_state.h)
// and are gated by it alone; the starts and stops they send are noted in the
// shared model too, so that the handles see them.
#pragma once

#include <cstdint>
#include <string>

#include "logger/record_state_model.h"
#include "logger/recording_control.h"

namespace vkt {

class DeviceChannel;

// Start and stop on `channel` (open) through the shared model of its logger:
// kDenied when the model refuses the command now (nothing sent; *refusal
// says why, "start refused: a recording started 5 s ago is waiting for
// record (20 s)"), else the frame goes out and, when written, its moment is
// stored. kNotWritten also when the device could not be had
// (channel.GaveUpWaiting()).
Sent SharedStartRecording(DeviceChannel& channel, std::string* refusal);
Sent SharedStopRecording(DeviceChannel& channel, std::string* refusal);

// The view of the shared model of the logger `deviceName` ("Ezusb-0") now.
RecordView SharedRecordView(const char* deviceName);

// The exports' frames: sent while the device is held, and when written noted
// in the shared model (without a log line: the exports' log stays theirs).
bool SendNotedRecordingFrame(DeviceChannel& channel, bool start);

// The state file of the logger `deviceName`; false when it cannot be named
// (no such device object, or no folder for it).
bool SharedStateFile(const char* deviceName, std::string* path);

// The file's contents: a fixed layout of kStateFileSize bytes with its
// version, this boot's identity, the moments and a checksum. Decoding gives
// false for anything that is not such a file written in this boot with
// moments up to `nowMs`.
inline constexpr std::size_t kStateFileSize = 48;
void EncodeRecordMoments(const RecordMoments& moments, std::uint64_t bootIdentity, std::uint8_t* out);
bool DecodeRecordMoments(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs, RecordMoments* moments);

}  // namespace vkt
