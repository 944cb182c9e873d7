#include "common/ids.hpp"

#include "common/strings.hpp"

namespace zanto {

namespace {

// The bare part after a "zanto/" or "zanto-ai/" prefix, or nothing.
bool afterPublicPrefix(std::string_view t, std::string_view& rest) {
  std::string lower = toLowerASCII(t.substr(0, 9));
  if (hasPrefix(lower, "zanto/")) {
    rest = trimSpace(t.substr(6));
    return true;
  }
  if (hasPrefix(lower, "zanto-ai/")) {
    rest = trimSpace(t.substr(9));
    return true;
  }
  return false;
}

}  // namespace

std::string PublicModelID(std::string_view id) {
  std::string_view t = trimSpace(id);
  if (t.empty()) return {};
  std::string_view rest = t;
  afterPublicPrefix(t, rest);
  return "zanto/" + std::string(rest);
}

std::string StripModelPrefix(std::string_view id) {
  std::string_view t = trimSpace(id);
  std::string_view rest;
  if (afterPublicPrefix(t, rest)) return std::string(rest);
  std::string lower = toLowerASCII(t.substr(0, 8));
  if (hasPrefix(lower, "zanto-") && !hasPrefix(lower, "zanto-ai"))
    return std::string(trimSpace(t.substr(6)));
  return std::string(t);
}

std::string slugID(std::string_view name) {
  // Non-ASCII letters are dropped rather than folded, so their case never matters.
  std::string out;
  for (char c : trimSpace(name)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out.empty() ? "provider" : out;
}

}  // namespace zanto
