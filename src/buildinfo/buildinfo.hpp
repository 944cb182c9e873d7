#pragma once
#include <string>

namespace zanto::buildinfo {

// The release version, always shown in the usage banner.
extern const char* const version;
// The build revision; "unknown" unless the build set it from git.
extern const char* const commit;

// The version text of `zanto-ai version`: the version, followed by
// " (<commit>)" when the build knows its revision.
std::string String();

}  // namespace zanto::buildinfo
