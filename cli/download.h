// vkt download N [FILE]: recording N into FILE, standard output or the
// library's fixed target.
#pragma once
#include "tool.h"

namespace vkt {

int Download(const Arguments& args);

}  // namespace vkt
