/*
 * Edits TOML text line by line, with toml++ used only to parse and supply source positions: load
 * splits the text into lines that each end in a line feed and collects the header lines of tables
 * written with a header. Root-key calls find a key through its parsed span, and setRoot and
 * eraseRoot refuse keys that start at or after the first header. Section calls treat the lines
 * from a [a.b] header up to the next recorded header as the table. Every call parses afresh, and
 * edited output is the joined lines.
 */
#include "integrations/toml_edit.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <vector>

namespace zanto::integrations::tomledit {

namespace {

struct Doc {
  toml::table root;
  std::vector<std::string> lines;  // each with its line feed
  std::size_t firstHeader;         // 0-based line of the first table header (lines.size() if none)
  // 0-based header lines of all header tables and array-of-tables entries at any depth, sorted by
  // load.
  std::vector<std::size_t> headers;
};

void collectHeaders(const toml::table& t, std::vector<std::size_t>& out) {
  for (const auto& [k, v] : t) {
    if (const auto* sub = v.as_table(); sub && !sub->is_inline()) {
      // A table whose source line is 0 has no recorded position, so it adds no header, though its
      // children are still visited.
      if (sub->source().begin.line > 0) out.push_back(sub->source().begin.line - 1);
      collectHeaders(*sub, out);
    } else if (const auto* arr = v.as_array(); arr && arr->is_array_of_tables()) {
      for (const auto& e : *arr)
        if (const auto* et = e.as_table(); et && !et->is_inline()) {
          if (et->source().begin.line > 0) out.push_back(et->source().begin.line - 1);
          collectHeaders(*et, out);
        }
    }
  }
}

Result<Doc> load(std::string_view text) {
  Doc d;
  try {
    d.root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Parse errors come back as a failure naming the 1-based line toml++ reports.
    return fail(std::string(e.description()) + " (line " + std::to_string(e.source().begin.line) +
                ")");
  }
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    d.lines.emplace_back(text.substr(i, end - i));
    i = end;
  }
  // The last line gets a line feed so joining keeps each line separate: "a = 1" becomes "a = 1\n".
  if (!d.lines.empty() && d.lines.back().back() != '\n') d.lines.back().push_back('\n');
  collectHeaders(d.root, d.headers);
  std::sort(d.headers.begin(), d.headers.end());
  // With no header, firstHeader equals the line count, so every line counts as before the first
  // header.
  d.firstHeader = d.headers.empty() ? d.lines.size() : d.headers.front();
  return d;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

}  // namespace

Status check(std::string_view text) {
  auto d = load(text);
  if (!d) return std::unexpected(d.error());
  return ok();
}

std::optional<std::string> rootValue(std::string_view text, std::string_view key) {
  auto d = load(text);
  if (!d) return std::nullopt;
  const toml::node* n = d->root.get(key);
  if (!n) return std::nullopt;
  auto b = n->source().begin, e = n->source().end;
  // Only a value on one line is returned, as written: begin column 9 and end column 12 give the
  // three characters from index 8.
  if (b.line == 0 || b.line != e.line || b.line - 1 >= d->lines.size()) return std::nullopt;
  return d->lines[b.line - 1].substr(b.column - 1, e.column - b.column);
}

Result<std::string> setRoot(std::string_view text, std::string_view key, std::string_view raw) {
  auto d = load(text);
  if (!d) return std::unexpected(d.error());
  if (const toml::node* n = d->root.get(key)) {
    auto b = n->source().begin, e = n->source().end;
    // A key naming a header table starts at or after the first header and is refused here.
    if (b.line == 0 || b.line - 1 >= d->firstHeader)
      return fail("the root key " + std::string(key) + " is set in a form not edited here");
    std::string& first = d->lines[b.line - 1];
    std::string rest = d->lines[e.line - 1].substr(e.column - 1);
    first = first.substr(0, b.column - 1) + std::string(raw) + rest;
    d->lines.erase(d->lines.begin() + b.line, d->lines.begin() + e.line);
    return join(d->lines);
  }
  // After the last root key, else at the top (below a leading comment block).
  std::size_t at = 0;
  for (const auto& [k, v] : d->root) {
    const auto* t = v.as_table();
    const auto* a = v.as_array();
    if ((t && !t->is_inline()) || (a && a->is_array_of_tables())) continue;
    if (v.source().end.line > at && v.source().end.line - 1 < d->firstHeader)
      at = v.source().end.line;
  }
  std::string line = std::string(key) + " = " + std::string(raw) + "\n";
  // A first root key keeps a blank line between it and the first table.
  if (at == 0 && d->firstHeader < d->lines.size()) line += "\n";
  d->lines.insert(d->lines.begin() + at, line);
  return join(d->lines);
}

Result<std::string> eraseRoot(std::string_view text, std::string_view key) {
  auto d = load(text);
  if (!d) return std::unexpected(d.error());
  const toml::node* n = d->root.get(key);
  // An absent key returns the text unchanged, without the added final line feed.
  if (!n) return std::string(text);
  auto b = n->source().begin, e = n->source().end;
  if (b.line == 0 || b.line - 1 >= d->firstHeader)
    return fail("the root key " + std::string(key) + " is set in a form not edited here");
  // Erases every line the value spans, so a comment on those lines goes with it.
  d->lines.erase(d->lines.begin() + b.line - 1, d->lines.begin() + e.line);
  return join(d->lines);
}

namespace {
// [begin, end) lines of the table a.b written with its own header; nullopt when absent.
Result<std::optional<std::pair<std::size_t, std::size_t>>> span(const Doc& d, std::string_view a,
                                                                std::string_view b) {
  // A missing a or a.b gives an empty optional; b must be a table under its own header beginning
  // "[a.b]" after leading blanks, so "[ a.b ]" is refused.
  const toml::node* n = d.root[a][b].node();
  if (!n) return std::nullopt;
  const auto* t = n->as_table();
  if (!t || t->is_inline() || n->source().begin.line == 0)
    return fail(std::string(a) + "." + std::string(b) + " is written in a form not edited here");
  std::size_t begin = n->source().begin.line - 1;
  std::string_view head = d.lines[begin];
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  if (!head.starts_with("[" + std::string(a) + "." + std::string(b) + "]"))
    return fail(std::string(a) + "." + std::string(b) + " is written in a form not edited here");
  std::size_t end = d.lines.size();
  // The span ends at the next recorded header, so a following [a.b.c] is outside it and comment
  // lines right above that header are inside it.
  for (std::size_t h : d.headers)
    if (h > begin) {
      end = h;
      break;
    }
  return std::pair{begin, end};
}
}  // namespace

Result<std::optional<std::string>> section(std::string_view text, std::string_view a,
                                           std::string_view b) {
  auto d = load(text);
  if (!d) return std::unexpected(d.error());
  auto s = span(*d, a, b);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<std::string>();
  std::vector<std::string> part(d->lines.begin() + (*s)->first, d->lines.begin() + (*s)->second);
  return std::optional<std::string>(join(part));
}

Result<std::string> setSection(std::string_view text, std::string_view a, std::string_view b,
                               std::string_view lines) {
  auto d = load(text);
  if (!d) return std::unexpected(d.error());
  auto s = span(*d, a, b);
  if (!s) return std::unexpected(s.error());
  std::string out;
  if (*s) {
    std::size_t first = (*s)->first;
    // Taking out a last table also takes the blank line that set it apart.
    if (lines.empty() && (*s)->second == d->lines.size() && first > 0 &&
        d->lines[first - 1].find_first_not_of(" \t\r\n") == std::string::npos)
      --first;
    for (std::size_t i = 0; i < first; ++i) out += d->lines[i];
    // lines replaces the span verbatim, so it must hold its own header and final line feed; empty
    // lines delete the table.
    out += lines;
    for (std::size_t i = (*s)->second; i < d->lines.size(); ++i) out += d->lines[i];
  } else {
    out = join(d->lines);
    if (!lines.empty()) {
      // A new table follows a blank line unless the text already ends with one; an empty text gets
      // no separator.
      if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
      out += lines;
    }
  }
  return out;
}

}  // namespace zanto::integrations::tomledit
