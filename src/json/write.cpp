// The writers: Go's string escapes, its float64 layout, and the Writer that
// places separators and indentation.

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace zanto::json {
namespace {

// Byte classes for the ASCII half: which bytes a string can carry unchanged.
// Go keeps DEL (0x7f) as it is; everything below 0x20 is escaped.
constexpr std::array<bool, 128> makeSafe(bool escapeHTML) {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (escapeHTML) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 128> kSafeHTML = makeSafe(true);
constexpr std::array<bool, 128> kSafePlain = makeSafe(false);

constexpr char kHex[] = "0123456789abcdef";

// Go's layout around the shortest round-trip digits: %f form for magnitudes in
// [1e-6, 1e21), otherwise %e form with a negative exponent's leading zero
// dropped ("1e-07" becomes "1e-7"; "1e+21" stays).
void formatFloat(std::string& out, double d) {
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }

  // sci is [-]d[.ddd]e±XX: gather the digits and the decimal exponent.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  char digits[24];
  std::size_t nd = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  const bool negExp = es.front() == '-';
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (negExp) exp = -exp;

  // The decimal point goes after `point` digits; the range above keeps it in [-5, 21].
  const int point = exp + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

template <class Int>
void formatInt(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  const auto& safe = escapeHTML ? kSafeHTML : kSafePlain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = detail::utf8Length(p + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so Go escapes them everywhere.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

bool appendFloat64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return false;
  }
  formatFloat(out, d);
  return true;
}

// Writer

Writer::Writer(const WriteOptions& options)
    : indent_(options.indent),
      escapeHTML_(options.escapeHTML),
      numbersAsDouble_(options.numbersAsDouble) {}

std::string Writer::take() {
  std::string s = std::move(out_);
  clear();
  return s;
}

void Writer::clear() {
  out_.clear();
  first_ = true;
  afterKey_ = false;
  nonFinite_ = false;
  depth_ = 0;
}

void Writer::newline() {
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth_; ++i) out_.append(indent_);
}

// Separator before an element: nothing for a member's value or a top-level
// value, a comma between elements, and in indented form a fresh line.
void Writer::prefix() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  if (!indent_.empty()) newline();
}

void Writer::open(char bracket) {
  prefix();
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
}

void Writer::close(char bracket) {
  --depth_;
  // An empty container stays on one line: {} and [].
  if (!first_ && !indent_.empty()) newline();
  out_.push_back(bracket);
  first_ = false;
}

Writer& Writer::beginObject() {
  open('{');
  return *this;
}
Writer& Writer::endObject() {
  close('}');
  return *this;
}
Writer& Writer::beginArray() {
  open('[');
  return *this;
}
Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  prefix();
  appendString(out_, name, escapeHTML_);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  prefix();
  appendString(out_, s, escapeHTML_);
  return *this;
}

Writer& Writer::int64(std::int64_t v) {
  prefix();
  if (numbersAsDouble_) {
    formatFloat(out_, static_cast<double>(v));
  } else {
    formatInt(out_, v);
  }
  return *this;
}

Writer& Writer::uint64(std::uint64_t v) {
  prefix();
  if (numbersAsDouble_) {
    formatFloat(out_, static_cast<double>(v));
  } else {
    formatInt(out_, v);
  }
  return *this;
}

Writer& Writer::float64(double v) {
  prefix();
  if (!appendFloat64(out_, v)) nonFinite_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) {
  prefix();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  prefix();
  out_.append("null");
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  writeTree(v);
  return *this;
}

void Writer::writeTree(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      uint64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      float64(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) writeTree(e);
      endArray();
      break;
    case boost::json::kind::object:
      writeObject(v.get_object());
      break;
  }
}

void Writer::writeObject(const boost::json::object& o) {
  beginObject();
  // This object's members occupy sorted_[base, base + size); deeper objects
  // stack theirs above and pop them before we continue, so walk by index.
  const std::size_t base = sorted_.size();
  for (const auto& kv : o) sorted_.push_back(&kv);
  auto keyOf = [](const boost::json::key_value_pair* kv) {
    const auto k = kv->key();
    return std::string_view(k.data(), k.size());
  };
  // string_view compares as unsigned bytes, the order Go sorts map keys in.
  std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
            [&](const auto* a, const auto* b) { return keyOf(a) < keyOf(b); });
  const std::size_t end = sorted_.size();
  for (std::size_t i = base; i < end; ++i) {
    const auto* kv = sorted_[i];
    key(keyOf(kv));
    writeTree(kv->value());
  }
  sorted_.resize(base);
  endObject();
}

// Whole-tree forms

std::string Write(const boost::json::value& v, const WriteOptions& options) {
  Writer w(options);
  w.reserve(256);  // most answers fit; saves the first few regrowths
  w.value(v);
  return w.take();
}

std::string Compact(const boost::json::value& v) {
  return Write(v, WriteOptions{});
}

std::string Canonical(const boost::json::value& v) {
  return Write(v, WriteOptions{.indent = {}, .escapeHTML = false, .numbersAsDouble = true});
}

std::string Indented(const boost::json::value& v, std::string_view indent, bool escapeHTML) {
  return Write(v, WriteOptions{.indent = indent, .escapeHTML = escapeHTML});
}

}  // namespace zanto::json
