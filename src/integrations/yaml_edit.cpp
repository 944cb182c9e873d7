#include "integrations/yaml_edit.hpp"

#include <yaml-cpp/yaml.h>

#include <vector>

namespace zanto::integrations::yamledit {

namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(i, end - i));
    i = end;
  }
  if (!lines.empty() && lines.back().back() != '\n') lines.back().push_back('\n');
  return lines;
}

std::string join(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < lines.size(); ++i) s += lines[i];
  return s;
}

// The length of "key:" at the start of the line (plain, or quoted), else 0.
std::size_t keyPrefix(std::string_view line, std::string_view key) {
  for (std::string form :
       {std::string(key), "\"" + std::string(key) + "\"", "'" + std::string(key) + "'"}) {
    if (!line.starts_with(form)) continue;
    std::size_t i = form.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == ':' &&
        (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\n' || line[i + 1] == '\r'))
      return i + 1;
  }
  return 0;
}

// [begin, end) lines of the key and its indented continuation; nullopt when absent.
Result<std::optional<std::pair<std::size_t, std::size_t>>> find(
    const std::vector<std::string>& lines, std::string_view text, std::string_view key) {
  if (auto c = check(text); !c) return std::unexpected(c.error());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keyPrefix(lines[i], key)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && (lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
    return std::optional(std::pair{i, end});
  }
  YAML::Node root = YAML::Load(std::string(text));
  if (root.IsMap() && root[std::string(key)])
    return fail(std::string(key) + " is written in a form not edited here");
  return std::nullopt;
}

}  // namespace

Status check(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return ok();
    if (!root.IsMap()) return fail("the file is not a mapping of settings");
    if (root.Style() == YAML::EmitterStyle::Flow) return fail("a flow mapping is not edited here");
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return ok();
}

std::optional<std::string> value(std::string_view text, std::string_view key) {
  auto lines = splitLines(text);
  auto s = find(lines, text, key);
  if (!s || !*s || (*s)->second != (*s)->first + 1) return std::nullopt;
  std::string_view line = lines[(*s)->first];
  line.remove_prefix(keyPrefix(line, key));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  return std::string(line);
}

Result<std::string> set(std::string_view text, std::string_view key, std::string_view raw) {
  auto lines = splitLines(text);
  auto s = find(lines, text, key);
  if (!s) return std::unexpected(s.error());
  std::string line = std::string(key) + ": " + std::string(raw) + "\n";
  if (*s) {
    lines.erase(lines.begin() + (*s)->first, lines.begin() + (*s)->second);
    lines.insert(lines.begin() + (*s)->first, line);
  } else {
    lines.push_back(line);
  }
  return join(lines);
}

Result<std::string> erase(std::string_view text, std::string_view key) {
  auto lines = splitLines(text);
  auto s = find(lines, text, key);
  if (!s) return std::unexpected(s.error());
  if (*s) lines.erase(lines.begin() + (*s)->first, lines.begin() + (*s)->second);
  return join(lines);
}

bool onlyComments(std::string_view text) {
  for (const auto& l : splitLines(text)) {
    std::size_t i = l.find_first_not_of(" \t\r\n");
    if (i != std::string::npos && l[i] != '#') return false;
  }
  return true;
}

}  // namespace zanto::integrations::yamledit
