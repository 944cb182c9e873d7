// Quoting for the profiles, TOML and YAML files the agent-CLI integrations
// write. Ordinary values (URLs, keys, model IDs) come out exactly as they are;
// the escapes only matter for values that would otherwise change the file.

#include "integrations/agents_text.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace zanto::integrations::agents {

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quotes, bool shell) {
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += quotes ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
      case '`':
        if (shell) out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Texts a YAML reader would take for something other than a string.
bool yamlSpecialWord(std::string_view s) {
  static constexpr std::string_view words[] = {"null", "~",     "true",  "false", "yes",
                                               "no",   "on",    "off",   "y",     "n",
                                               ".inf", "-.inf", "+.inf", ".nan"};
  const std::string l = lowerASCII(s);
  for (auto w : words)
    if (l == w) return true;
  // Numbers in any of YAML's forms (decimal, float, 0x, 0o, with _ separators).
  std::string digits;
  for (char c : l)
    if (c != '_') digits += c;
  if (digits.starts_with("0x") || digits.starts_with("0o") || digits.starts_with("0b")) {
    if (digits.size() == 2) return false;
    for (std::size_t i = 2; i < digits.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) return false;
    return true;
  }
  const char* b = digits.data();
  const char* e = b + digits.size();
  if (b != e && *b == '+') ++b;
  double d;
  auto [p, ec] = std::from_chars(b, e, d);
  return b != e && ec == std::errc() && p == e;
}

bool yamlNeedsQuotes(std::string_view s) {
  if (s.empty() || yamlSpecialWord(s)) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s.front())) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true, false);
  out += '"';
  return out;
}

std::string shellQuoted(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true, true);
  out += '"';
  return out;
}

std::string commentText(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false, false);
  return out;
}

std::string yamlScalar(std::string_view s) {
  if (!yamlNeedsQuotes(s)) return std::string(s);
  // YAML's double-quoted style has the same escapes as quoted().
  return quoted(s);
}

std::string osError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + std::string(path) + ": " + text;
}

}  // namespace zanto::integrations::agents
