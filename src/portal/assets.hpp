#pragma once
// The portal's files, embedded at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace zanto::portal {

struct Asset {
  std::string_view path;  // relative, "/"-separated, e.g. "assets/portal.js"
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const Asset> assets();

}  // namespace zanto::portal
