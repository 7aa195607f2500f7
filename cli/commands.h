// The commands of vkt but the download: each takes its arguments and
// returns its exit code, results on standard output, the rest on stderr.
#pragma once
#include "tool.h"

namespace vkt {

int Version(const Arguments& args);
// vkt --version: vkt's own version, then the library's.
int VersionOption();
int Plugged(const Arguments& args);
int Devices(const Arguments& args);
int Count(const Arguments& args);
int List(const Arguments& args);
int Start(const Arguments& args);
int Stop(const Arguments& args);
int Trigger(const Arguments& args);
int Status(const Arguments& args);
int Erase(const Arguments& args);
int Monitor(const Arguments& args);

}  // namespace vkt
