// Outside programs that tests run (dosfstools, mtools, coreutils).
#pragma once

#include <string>

namespace vkt::test {

// The full path of program `name` on PATH or in /usr/sbin or /sbin; "" when
// it is not installed.
std::string FindTool(const std::string& name);

// Runs `command` with /bin/sh; its standard output and error go to *output
// when given. Returns its exit status, or -1 when it did not exit normally.
int Run(const std::string& command, std::string* output = nullptr);

}  // namespace vkt::test
