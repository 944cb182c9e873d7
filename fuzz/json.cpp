// The JSON reader and the writers: whatever parses must come back as the same
// value through the compact and indented forms, and the canonical form must be
// a fixed point (writing what it reads gives the same bytes).

#include <boost/json.hpp>

#include "json/json.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
using zanto::fuzz::Input;

namespace {

// Value equality as the writers define it: a double that is integral comes
// back as an integer, so numbers compare by value across kinds.
bool sameValue(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (!other || !sameValue(kv.value(), *other)) return false;
      }
      return true;
    }
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view text = in.rest();

  zanto::json::ParseOptions opts;
  opts.allowTrailing = mode & 1;
  if (mode & 2) opts.maxDepth = 8;
  auto v = zanto::json::parse(text, opts);
  if (!v) return 0;

  const std::string compact = zanto::json::Compact(*v);
  auto back = zanto::json::parse(compact);
  ZANTO_FUZZ_CHECK(back.has_value(), compact);
  ZANTO_FUZZ_CHECK(sameValue(*v, *back), compact);
  ZANTO_FUZZ_CHECK(zanto::json::Compact(*back) == compact, compact);

  const std::string indented = zanto::json::Indented(*v, (mode & 4) ? "\t" : "  ", mode & 8);
  auto fromIndented = zanto::json::parse(indented);
  ZANTO_FUZZ_CHECK(fromIndented.has_value(), indented);
  ZANTO_FUZZ_CHECK(sameValue(*v, *fromIndented), indented);

  const std::string canonical = zanto::json::Canonical(*v);
  auto fromCanonical = zanto::json::parse(canonical);
  ZANTO_FUZZ_CHECK(fromCanonical.has_value(), canonical);
  ZANTO_FUZZ_CHECK(zanto::json::Canonical(*fromCanonical) == canonical, canonical);
  return 0;
}
