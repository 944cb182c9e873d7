// Comment-keeping edits of JSON settings files. The text is first copied with
// every comment blanked to spaces (same length, same line breaks), so one
// scanner finds the spans of members and elements without caring for
// comments; the edits are then made on the original text at those offsets.

#include "integrations/jsonc_edit.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "json/json.hpp"

namespace zanto::integrations::jsonc {

namespace {

namespace bj = boost::json;
constexpr std::size_t npos = std::string::npos;

// The text with comments turned into spaces (line breaks kept).
Result<std::string> blankComments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\') ++i;
      ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      std::size_t end = out.find("*/", i + 2);
      if (end == npos) return fail("unterminated comment");
      for (; i < end + 2; ++i)
        if (out[i] != '\n') out[i] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A comma after a value and before a closing bracket, blanked ("{,}" and
// "[1,,]" stay errors).
std::string dropTrailingCommas(std::string s) {
  std::size_t i = 0;
  char last = 0;  // the last character outside white space
  while (i < s.size()) {
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      last = '"';
      continue;
    }
    if (s[i] == ',' && last != ',' && last != '{' && last != '[' && last != 0) {
      std::size_t j = i + 1;
      while (j < s.size() && isSpace(s[j])) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) s[i] = ' ';
    }
    if (!isSpace(s[i])) last = s[i];
    ++i;
  }
  return s;
}

struct Node;
struct Item {
  std::size_t start = 0;  // the key of a member, the value of an element
  std::string key;
  std::size_t valueBegin = 0, valueEnd = 0;
  std::size_t comma = npos;  // the comma after the item, when there is one
  std::vector<Item> items;   // the value's own members or elements
  char kind = 'v';           // '{', '[' or 'v'
};

// Spans of a text already known to parse (after blanking).
class Scanner {
 public:
  explicit Scanner(const std::string& s) : s_(s) {}

  std::size_t skip(std::size_t i) const {
    while (i < s_.size() && isSpace(s_[i])) ++i;
    return i;
  }

  std::size_t stringEnd(std::size_t i) const {
    for (++i; i < s_.size() && s_[i] != '"'; ++i)
      if (s_[i] == '\\') ++i;
    return i + 1;
  }

  // Fills the value at i into it (valueBegin/End, kind, items).
  void value(std::size_t i, Item& it, std::size_t depth = 0) {
    i = skip(i);
    it.valueBegin = i;
    if (i >= s_.size()) {
      it.valueEnd = i;
      return;
    }
    char c = s_[i];
    if (c == '"') {
      it.valueEnd = stringEnd(i);
      return;
    }
    if (c != '{' && c != '[') {
      while (i < s_.size() && !isSpace(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
      it.valueEnd = i;
      return;
    }
    it.kind = c;
    const char close = c == '{' ? '}' : ']';
    i = skip(i + 1);
    while (i < s_.size() && s_[i] != close) {
      Item child;
      child.start = i;
      if (c == '{') {
        std::size_t ke = stringEnd(i);
        auto k = json::parse(std::string_view(s_).substr(i, ke - i));
        if (k && k->is_string()) child.key = std::string(k->as_string());
        i = skip(ke);
        if (i < s_.size() && s_[i] == ':') ++i;
      }
      value(i, child, depth + 1);
      i = skip(child.valueEnd);
      if (i < s_.size() && s_[i] == ',') {
        child.comma = i;
        i = skip(i + 1);
      }
      it.items.push_back(std::move(child));
    }
    it.valueEnd = i < s_.size() ? i + 1 : i;
  }

 private:
  const std::string& s_;
};

struct Edit {
  std::size_t pos, len;
  std::string text;
  int seq;
};

class Rewriter {
 public:
  Rewriter(std::string_view text, std::string blank) : text_(text), blank_(std::move(blank)) {}

  std::string run(const bj::value& from, const bj::value& to) {
    Item root;
    Scanner(blank_).value(0, root);
    unit_ = "  ";
    if (!root.items.empty() && ownLine(root.items[0].start)) {
      std::string ind = indentAt(root.items[0].start);
      if (!ind.empty()) unit_ = ind;
    }
    diff(root, from, to);
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.pos != b.pos) return a.pos > b.pos;
      if ((a.len > 0) != (b.len > 0)) return a.len > 0;
      return a.seq > b.seq;
    });
    std::string out(text_);
    for (const auto& e : edits_) out.replace(e.pos, e.len, e.text);
    return out;
  }

 private:
  std::size_t lineStart(std::size_t pos) const {
    std::size_t nl = blank_.rfind('\n', pos == 0 ? 0 : pos - 1);
    return nl == npos || pos == 0 ? 0 : nl + 1;
  }
  bool ownLine(std::size_t pos) const {
    for (std::size_t i = lineStart(pos); i < pos; ++i)
      if (blank_[i] != ' ' && blank_[i] != '\t') return false;
    return true;
  }
  std::string indentAt(std::size_t pos) const {
    std::size_t b = lineStart(pos), e = b;
    while (e < blank_.size() && (blank_[e] == ' ' || blank_[e] == '\t')) ++e;
    return std::string(text_.substr(b, e - b));
  }
  // The position of the line break ending the line at pos when only white
  // space (or a comment) follows pos on it; else npos.
  std::size_t restOfLineBreak(std::size_t pos) const {
    while (pos < blank_.size() &&
           (blank_[pos] == ' ' || blank_[pos] == '\t' || blank_[pos] == '\r'))
      ++pos;
    return pos < blank_.size() && blank_[pos] == '\n' ? pos : npos;
  }

  std::string serial(const bj::value& v, const std::string& base, bool multiline) const {
    json::WriteOptions o;
    o.indent = multiline ? std::string_view(unit_) : std::string_view();
    o.escapeHTML = true;
    o.numbersAsDouble = true;
    std::string s = json::Write(v, o), out;
    for (char c : s) {
      out.push_back(c);
      if (c == '\n') out += base;
    }
    return out;
  }
  std::string member(std::string_view key, const bj::value& v, const std::string& base,
                     bool multiline) const {
    std::string s;
    json::appendString(s, key, true);
    return s + ": " + serial(v, base, multiline);
  }

  void add(std::size_t pos, std::size_t len, std::string text) {
    edits_.push_back({pos, len, std::move(text), seq_++});
  }

  void diff(Item& n, const bj::value& from, const bj::value& to) {
    if (from == to) return;
    if (n.kind == '{' && from.is_object() && to.is_object())
      return diffObject(n, from.as_object(), to.as_object());
    if (n.kind == '[' && from.is_array() && to.is_array())
      return diffArray(n, from.as_array(), to.as_array());
    add(n.valueBegin, n.valueEnd - n.valueBegin, serial(to, indentAt(n.valueBegin), true));
  }

  void diffObject(Item& n, const bj::object& from, const bj::object& to) {
    std::vector<bool> removed(n.items.size(), false);
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      Item& it = n.items[i];
      bool later = false;  // a duplicate key: the last one is the one read
      for (std::size_t j = i + 1; j < n.items.size(); ++j) later |= n.items[j].key == it.key;
      const bj::value* t = to.if_contains(it.key);
      const bj::value* f = from.if_contains(it.key);
      if (!t)
        removed[i] = true;
      else if (!later && f)
        diff(it, *f, *t);
    }
    std::vector<std::pair<std::string, const bj::value*>> adds;
    for (const auto& kv : to)
      if (!from.contains(kv.key())) adds.emplace_back(std::string(kv.key()), &kv.value());
    edit(n, removed, {}, adds);
  }

  void diffArray(Item& n, const bj::array& from, const bj::array& to) {
    const std::size_t a = n.items.size(), b = to.size();
    if (a != from.size() || a * b > 4'000'000) {
      add(n.valueBegin, n.valueEnd - n.valueBegin, serial(to, indentAt(n.valueBegin), true));
      return;
    }
    // Longest common subsequence of equal elements; the rest is paired up
    // (and edited in place when both are containers), removed or inserted.
    std::vector<std::vector<std::uint32_t>> dp(a + 1, std::vector<std::uint32_t>(b + 1, 0));
    for (std::size_t i = a; i-- > 0;)
      for (std::size_t j = b; j-- > 0;)
        dp[i][j] = from[i] == to[j] ? dp[i + 1][j + 1] + 1 : std::max(dp[i + 1][j], dp[i][j + 1]);
    std::vector<bool> removed(a, false);
    std::vector<std::pair<std::size_t, const bj::value*>> inserts;  // before old index (a: end)
    std::size_t i = 0, j = 0;
    std::vector<std::size_t> dels, ins;
    auto flush = [&](std::size_t before) {
      std::size_t k = 0;
      for (; k < dels.size() && k < ins.size(); ++k) {
        const bj::value& f = from[dels[k]];
        const bj::value& t = to[ins[k]];
        if ((f.is_object() && t.is_object()) || (f.is_array() && t.is_array()))
          diff(n.items[dels[k]], f, t);
        else {
          removed[dels[k]] = true;
          inserts.emplace_back(before, &t);
        }
      }
      for (std::size_t d = k; d < dels.size(); ++d) removed[dels[d]] = true;
      for (std::size_t x = k; x < ins.size(); ++x) inserts.emplace_back(before, &to[ins[x]]);
      dels.clear();
      ins.clear();
    };
    while (i < a || j < b) {
      if (i < a && j < b && from[i] == to[j]) {
        flush(i);
        ++i;
        ++j;
      } else if (j < b && (i == a || dp[i][j + 1] >= dp[i + 1][j])) {
        ins.push_back(j++);
      } else {
        dels.push_back(i++);
      }
    }
    flush(a);
    // An insertion before a removed element goes before the next kept one.
    std::vector<std::pair<std::string, const bj::value*>> atEnd;
    std::vector<std::pair<std::size_t, const bj::value*>> before;
    for (auto& [pos, v] : inserts) {
      std::size_t p = pos;
      while (p < a && removed[p]) ++p;
      if (p == a)
        atEnd.emplace_back("", v);
      else
        before.emplace_back(p, v);
    }
    edit(n, removed, before, atEnd);
  }

  // Removes the flagged items, inserts values before kept items and appends
  // the rest (members when the key is non-empty... for objects, elements else).
  void edit(Item& n, const std::vector<bool>& removed,
            const std::vector<std::pair<std::size_t, const bj::value*>>& before,
            const std::vector<std::pair<std::string, const bj::value*>>& atEnd) {
    const bool object = n.kind == '{';
    const bool multiline = n.items.empty() || ownLine(n.items[0].start);
    for (const auto& [idx, v] : before) {
      const Item& at = n.items[idx];
      bool ml = ownLine(at.start);
      std::string base = ml ? indentAt(at.start) : "";
      add(at.start, 0, serial(*v, base, ml) + "," + (ml ? "\n" + base : std::string(" ")));
    }
    std::size_t kept = npos;
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (!removed[i]) {
        kept = i;
        continue;
      }
      const Item& it = n.items[i];
      std::size_t s = it.start, e = it.comma != npos ? it.comma + 1 : it.valueEnd;
      if (ownLine(s)) {
        if (std::size_t br = restOfLineBreak(e); br != npos) {
          s = lineStart(s);
          e = br + 1;
        }
      } else if (it.comma != npos) {
        // On one line the space after the comma goes with the item.
        while (e < blank_.size() && (blank_[e] == ' ' || blank_[e] == '\t')) ++e;
      }
      add(s, e - s, "");
    }
    const bool hadTrailing = !n.items.empty() && n.items.back().comma != npos;
    if (atEnd.empty()) {
      // The last item went: the comma of the new last one goes too, unless
      // the file ends its lists with commas anyway.
      if (kept != npos && kept + 1 < n.items.size() && !hadTrailing &&
          n.items[kept].comma != npos) {
        const std::size_t c = n.items[kept].comma, next = n.items[kept + 1].start;
        add(c, ownLine(next) ? 1 : next - c, "");
      }
      return;
    }
    std::string childIndent;
    if (kept != npos && multiline)
      childIndent = indentAt(n.items[kept].start);
    else if (!n.items.empty() && multiline)
      childIndent = indentAt(n.items[0].start);
    else
      childIndent = indentAt(n.valueBegin) + unit_;
    std::vector<std::string> parts;
    for (const auto& [key, v] : atEnd)
      parts.push_back(object ? member(key, *v, childIndent, multiline)
                             : serial(*v, childIndent, multiline));
    std::string joined;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) joined += multiline ? ",\n" + childIndent : ", ";
      joined += parts[k];
    }
    if (kept == npos) {
      std::string inner(blank_.substr(n.valueBegin + 1, n.valueEnd - n.valueBegin - 2));
      bool broken = inner.find('\n') != npos;
      if (!multiline) {
        add(n.valueBegin + 1, 0, joined);
      } else {
        add(n.valueBegin + 1, 0,
            "\n" + childIndent + joined + (broken ? "" : "\n" + indentAt(n.valueBegin)));
      }
      return;
    }
    const Item& k = n.items[kept];
    std::size_t anchor = k.valueEnd;
    if (k.comma != npos)
      anchor = k.comma + 1;
    else
      add(k.valueEnd, 0, ",");
    if (multiline) {
      std::size_t br = restOfLineBreak(anchor);
      add(br != npos ? br : anchor, 0, "\n" + childIndent + joined + (hadTrailing ? "," : ""));
    } else {
      add(anchor, 0, " " + joined + (hadTrailing ? "," : ""));
    }
  }

  std::string_view text_;
  std::string blank_;
  std::string unit_;
  std::vector<Edit> edits_;
  int seq_ = 0;
};

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  auto blank = blankComments(text);
  if (!blank) return std::unexpected(blank.error());
  return json::parse(dropTrailingCommas(std::move(*blank)));
}

std::string rewrite(std::string_view text, const boost::json::value& from,
                    const boost::json::value& to) {
  auto blank = blankComments(text);
  if (!blank) return std::string(text);  // callers parse first
  return Rewriter(text, std::move(*blank)).run(from, to);
}

}  // namespace zanto::integrations::jsonc
