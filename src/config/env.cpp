#include <cstdlib>
#include <string>

#include "config/config.hpp"

namespace zanto::config {
namespace {

bool isShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
  }
  return c >= '0' && c <= '9';
}

bool isAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a '$' and how many bytes it takes; an empty name leaves the
// '$' as written. Braces must hold a valid name: "${}" or a "${" without its
// "}" would otherwise swallow text up to the next brace, across lines.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    size_t i = 1;
    while (i < s.size() && isAlphaNum(s[i])) ++i;
    if (i == 1 || i >= s.size() || s[i] != '}') return {{}, 0};
    return {s.substr(1, i - 1), i + 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, w] = shellName(s.substr(j + 1));
    if (name.empty()) {
      out.push_back('$');
    } else {
      const char* v = std::getenv(std::string(name).c_str());
      if (v) out.append(v);
    }
    j += w;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

}  // namespace zanto::config
