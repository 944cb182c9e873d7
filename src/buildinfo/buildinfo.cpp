#include "buildinfo/buildinfo.hpp"

#if __has_include("buildinfo_commit.h")
#include "buildinfo_commit.h"
#endif
#ifndef ZANTO_COMMIT
#define ZANTO_COMMIT "unknown"
#endif

namespace zanto::buildinfo {

const char* const version = "v1.0.0";
const char* const commit = ZANTO_COMMIT;

std::string String() {
  std::string c = commit;
  if (c.empty() || c == "unknown") return version;
  return std::string(version) + " (" + c + ")";
}

}  // namespace zanto::buildinfo
