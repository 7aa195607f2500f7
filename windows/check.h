// A few checks for the Windows programs, which run without a test framework
// (there is none for the cross compiler): each CHECK prints its outcome, and
// the program ends with the count and exit code 1 when any failed.
#pragma once

#include <cstdio>

namespace vkt::wincheck {

inline int passed = 0;
inline int failed = 0;

inline void Record(bool ok, const char* what, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL line %d: %s\n", line, what);
        std::fflush(stdout);
    }
}

inline int Summary() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace vkt::wincheck

#define CHECK(condition) ::vkt::wincheck::Record(static_cast<bool>(condition), #condition, __LINE__)
