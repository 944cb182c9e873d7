#pragma once
// Method-and-path routing: patterns such as "GET /healthz",
// "POST /v1/chat/completions", "GET /admin/v1/providers/{id}" or a subtree
// "/admin/v1/" (trailing slash). The most specific matching pattern wins; a
// GET pattern also answers HEAD; a path known under other methods gets 405.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanto::http {

using PathParams = std::vector<std::pair<std::string, std::string>>;

class PatternSet {
 public:
  // Adds a pattern; returns its index. Throws std::invalid_argument for a
  // malformed pattern (a programming error in a route table).
  size_t add(std::string_view pattern);

  struct Match {
    size_t index = 0;
    PathParams params;
  };
  struct Result {
    std::optional<Match> match;
    // Methods under which the path is known, when nothing matched the method
    // (sorted, HEAD added beside GET); empty means plain 404.
    std::vector<std::string> allowed;
  };
  // `path` is the escaped path: it is split on its own slashes and each
  // segment is decoded before it is compared, so "%2F" stays inside a
  // segment (a wildcard's value holds "/"). A malformed escape matches nothing.
  Result find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Pattern {
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool subtree = false;  // ends in "/": matches everything below
  };
  bool matches(const Pattern& p, const std::vector<std::string_view>& segs, bool trailingSlash,
               PathParams* params) const;
  static bool moreSpecific(const Pattern& a, const Pattern& b);

  std::vector<Pattern> patterns_;
};

}  // namespace zanto::http
