// Request paths: decoding, the canonical form and redirects to it.

#include <string>
#include <string_view>
#include <vector>

#include "common/query.hpp"
#include "http/server.hpp"

namespace zanto::http {

bool unescapePath(std::string_view raw, std::string& out) {
  return percentDecode(raw, out, false);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    auto seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

const char kHex[] = "0123456789ABCDEF";

void escapeByte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

namespace {

// Calls fn(escaped segment, last) for each segment of an escaped path; a
// leading "/" opens the path, it does not end a segment.
template <typename Fn>
void eachSegment(std::string_view raw, Fn fn) {
  if (!raw.empty() && raw[0] == '/') raw.remove_prefix(1);
  size_t i = 0;
  for (;;) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) {
      fn(raw.substr(i), true);
      return;
    }
    fn(raw.substr(i, j - i), false);
    i = j + 1;
  }
}

}  // namespace

bool isCanonicalPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return false;
  bool canonical = true;
  std::string decoded;
  eachSegment(rawPath, [&](std::string_view seg, bool last) {
    if (!unescapePath(seg, decoded)) canonical = false;
    // The empty last segment is the trailing slash (or the root).
    if (decoded.empty() ? !last : decoded == "." || decoded == "..") canonical = false;
  });
  return canonical;
}

std::string canonicalRedirectTarget(std::string_view rawPath, std::string_view rawQuery) {
  // Dot segments are resolved on the decoded segments, as the router sees
  // them; a "/" escaped inside a segment stays part of it (and escaped).
  std::vector<std::string> parts;
  bool readable = true;
  eachSegment(rawPath, [&](std::string_view seg, bool) {
    std::string d;
    if (!readable || !unescapePath(seg, d)) {
      readable = false;
      return;
    }
    if (d.empty() || d == ".") return;
    if (d == "..") {
      if (!parts.empty()) parts.pop_back();
      return;
    }
    parts.push_back(std::move(d));
  });
  if (!readable) parts.clear();
  std::string out;
  out.reserve(rawPath.size() + rawQuery.size() + 16);
  for (const auto& part : parts) {
    out.push_back('/');
    for (unsigned char c : part) {
      if (c != '/' && pathSafe(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        escapeByte(out, c);
      }
    }
  }
  if (out.empty()) {
    out = "/";
  } else if (readable && rawPath.size() > 1 && rawPath.back() == '/') {
    out.push_back('/');
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    // The query is passed on as sent; only bytes that cannot stand in a
    // header field or a URL are escaped.
    for (unsigned char c : rawQuery) {
      if (c <= 0x20 || c >= 0x7f || c == '\\') {
        escapeByte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  return out;
}

}  // namespace zanto::http
