#include "http/router.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "http/server.hpp"

namespace zanto::http {
namespace {

std::vector<std::string_view> splitPath(std::string_view path, bool& trailingSlash) {
  std::vector<std::string_view> segs;
  trailingSlash = path.size() > 1 && path.back() == '/';
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i || (j < path.size())) segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (trailingSlash && !segs.empty() && segs.back().empty()) segs.pop_back();
  return segs;
}

}  // namespace

size_t PatternSet::add(std::string_view pattern) {
  Pattern p;
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    p.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("bad route pattern");
  bool trailing = false;
  for (auto s : splitPath(pattern, trailing)) {
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.wildcard = true;
      seg.text = std::string(s.substr(1, s.size() - 2));
    } else {
      seg.text = std::string(s);
    }
    p.segments.push_back(std::move(seg));
  }
  p.subtree = pattern.back() == '/';
  patterns_.push_back(std::move(p));
  return patterns_.size() - 1;
}

bool PatternSet::matches(const Pattern& p, const std::vector<std::string_view>& segs,
                         bool trailingSlash, PathParams* params) const {
  if (p.subtree) {
    // "/a/" matches "/a/" and everything below; "/" matches everything.
    if (segs.size() < p.segments.size()) return false;
    if (segs.size() == p.segments.size() && !trailingSlash && !p.segments.empty()) return false;
  } else {
    if (segs.size() != p.segments.size() || trailingSlash) return false;
  }
  PathParams found;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    const auto& seg = p.segments[i];
    if (seg.wildcard) {
      if (segs[i].empty()) return false;
      found.emplace_back(seg.text, std::string(segs[i]));
    } else if (seg.text != segs[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

// a is more specific than b when, segment by segment, it is at least as narrow
// and somewhere narrower: literals over wildcards, exact paths over subtrees,
// longer subtrees over shorter ones, a method over none.
bool PatternSet::moreSpecific(const Pattern& a, const Pattern& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    bool al = !a.segments[i].wildcard, bl = !b.segments[i].wildcard;
    if (al != bl) return al;
  }
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return !a.method.empty() && b.method.empty();
}

PatternSet::Result PatternSet::find(std::string_view method, std::string_view path) const {
  bool trailing = false;
  auto raw = splitPath(path, trailing);
  std::vector<std::string> decoded(raw.size());
  std::vector<std::string_view> segs;
  segs.reserve(raw.size());
  Result r;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!unescapePath(raw[i], decoded[i])) return r;
    segs.emplace_back(decoded[i]);
  }
  const Pattern* best = nullptr;
  std::set<std::string> allowed;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const auto& p = patterns_[i];
    PathParams params;
    if (!matches(p, segs, trailing, &params)) continue;
    bool methodOK = p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
    if (!methodOK) {
      allowed.insert(p.method);
      if (p.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || moreSpecific(p, *best)) {
      best = &p;
      r.match = Match{i, std::move(params)};
    }
  }
  if (!r.match) r.allowed.assign(allowed.begin(), allowed.end());
  return r;
}

}  // namespace zanto::http
