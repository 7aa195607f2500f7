/*
 * Prints the header's constants with zero-padded fields, so month 9 comes out as "09".
 */
#include "logger/library_version.h"

#include <cstdio>

namespace vkt {

void FormatLibraryVersion(char* version, char* date) {
    std::sprintf(date, "%2.2d.%2.2d.%4.4d", kDateDay, kDateMonth, kDateYear);
    std::sprintf(version, "%d.%2.2d", kVersionMajor, kVersionMinor);
}

}  // namespace vkt
