#pragma once
// Small helpers shared by the fuzz targets: carving one input into parts and
// failing loudly when a property does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zanto::fuzz {

// A property broke: print what and where, then abort so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
                 detail.data());
  std::abort();
}

#define ZANTO_FUZZ_CHECK(cond, detail) \
  do {                                 \
    if (!(cond)) ::zanto::fuzz::fail(#cond, (detail)); \
  } while (0)

// Reads an input front to back: a selector byte, then texts separated by a
// marker line, so seeds stay readable in an editor.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The first byte (0 when the input is empty), consumed.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Text up to the next "\n--\n" (consumed with it), or everything left.
  std::string_view part() {
    constexpr std::string_view sep = "\n--\n";
    auto at = rest_.find(sep);
    auto out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + sep.size());
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace zanto::fuzz
