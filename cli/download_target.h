// Where a download goes: the names vkt works out for its target.
#pragma once
#include <string>

namespace vkt {

// Makes `folder` unless it exists; false with errno set.
bool MakeFolder(const std::string& folder);

// The folder for temporary files: $TMPDIR (on Windows %TEMP%, %TMP%), else /tmp.
std::string TemporaryFolder();

// The folder part of `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

// Where `path` leads: itself, or the file at the end of its symbolic links
// (also one that does not exist yet).
std::string LinkTarget(const std::string& path);

}  // namespace vkt
