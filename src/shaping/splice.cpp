// Replacing the model in a request body without re-serialising it: every
// other byte (key order, number spelling, unknown members) goes upstream as
// the client sent it.

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <vector>

#include "json/json.hpp"
#include "shaping/shaping.hpp"

namespace zanto::shaping {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The index after the string that starts at i (a quote), or npos.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index after the value that starts at i, or npos.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Whether the key literal s[from, to) (quotes included) names `want`.
bool keyIs(std::string_view literal, std::string_view want) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  auto decoded = json::parse(literal);
  return decoded && decoded->is_string() && decoded->get_string() == want;
}

}  // namespace

Result<std::vector<TopLevelMember>> ScanTopLevel(std::string_view body) {
  const auto bad = [] { return fail("invalid request body"); };
  size_t i = skipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return bad();
  i = skipSpace(body, i + 1);
  std::vector<TopLevelMember> members;
  while (i >= body.size() || body[i] != '}') {
    if (i >= body.size() || body[i] != '"') return bad();
    const size_t keyEnd = skipString(body, i);
    if (keyEnd == std::string_view::npos) return bad();
    TopLevelMember m;
    m.key = body.substr(i, keyEnd - i);
    i = skipSpace(body, keyEnd);
    if (i >= body.size() || body[i] != ':') return bad();
    i = skipSpace(body, i + 1);
    const size_t valueEnd = skipValue(body, i);
    if (valueEnd == std::string_view::npos || valueEnd == i) return bad();
    m.at = i;
    m.value = body.substr(i, valueEnd - i);
    members.push_back(m);
    i = skipSpace(body, valueEnd);
    if (i < body.size() && body[i] == ',') {
      i = skipSpace(body, i + 1);
      if (i < body.size() && body[i] == '}') return bad();
      continue;
    }
    if (i >= body.size() || body[i] != '}') return bad();
  }
  if (skipSpace(body, i + 1) != body.size()) return bad();
  return members;
}

bool TopLevelMember::is(std::string_view name) const {
  return keyIs(key, name);
}

std::optional<std::string> TopLevelMember::text() const {
  if (value.empty() || value.front() != '"') return std::nullopt;
  if (value.find('\\') == std::string_view::npos)
    return std::string(value.substr(1, value.size() - 2));
  auto decoded = json::parse(value);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return std::string(decoded->get_string());
}

Result<std::string> SpliceTopLevelString(std::string_view body, std::string_view key,
                                         std::string_view value) {
  auto members = ScanTopLevel(body);
  if (!members) return std::unexpected(members.error());
  return SpliceTopLevelString(body, *members, key, value);
}

Result<std::string> SpliceTopLevelString(std::string_view body,
                                         const std::vector<TopLevelMember>& members,
                                         std::string_view key, std::string_view value) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& m : members)
    if (m.is(key)) spans.emplace_back(m.at, m.at + m.value.size());
  if (spans.empty()) return fail("invalid request body");
  const std::string literal = boost::json::serialize(boost::json::string(value));
  std::string out;
  out.reserve(body.size() + literal.size());
  size_t from = 0;
  for (auto [a, b] : spans) {
    out.append(body.substr(from, a - from)).append(literal);
    from = b;
  }
  out.append(body.substr(from));
  return out;
}

}  // namespace zanto::shaping
