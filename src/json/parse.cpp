// Reading JSON into Boost.JSON trees with Go's decoder semantics where they
// differ from Boost's own parser:
//  - doubles are the correctly rounded value of their text (this Boost's parser
//    can be a unit in the last place off, which would change numbers that we
//    only pass through);
//  - a number too large for a double is an error rather than infinity;
//  - invalid UTF-8 and unpaired surrogate escapes inside strings read as U+FFFD.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace zanto::json {
namespace {

namespace bj = boost::json;

// Builds the tree like Boost's own parser, except for the number events.
struct TreeHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;     // text of the current number when it came in parts
  std::string badNumber;  // the number that did not fit a double

  explicit TreeHandler(bj::storage_ptr sp) : st(sp) { st.reset(std::move(sp)); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  std::string_view numberText(bj::string_view last) {
    if (number.empty()) return {last.data(), last.size()};
    number.append(last.data(), last.size());
    return number;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    // "-0" is an integer to Boost but the double -0 to a float64 decoder.
    if (i == 0 && numberText(s).front() == '-') {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    st.push_uint64(u);
    number.clear();
    return true;
  }
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
    const std::string_view text = numberText(s);
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Either side of the double range: too small rounds to zero as Go's
      // ParseFloat does, too large is refused.
      if (std::fabs(approx) >= 1) {
        badNumber.assign(text);
        number.clear();
        ec = bj::error::exponent_overflow;
        return false;
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) {
      d = approx;  // not expected for text the parser accepted as a number
    }
    st.push_double(d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a \uXXXX escape at text[i] (which holds the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    const char c = text[k];
    u = u * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return u;
}

// Rewrites what Go's decoder takes as U+FFFD inside strings into U+FFFD itself:
// each byte that starts no valid UTF-8 sequence, and each surrogate escape that
// is not a high one followed by a low one. Outside strings nothing changes, so
// the rewritten text still fails where the original has a real syntax error.
// Returns false when there was nothing to rewrite.
bool repairStrings(std::string_view text, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.clear();
  out.reserve(text.size() + 16);
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      const int u = escapedUnit(text, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const int low = escapedUnit(text, i + 6);
        if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          changed = true;
          i += 6;
        }
        continue;
      }
      // Any other escape: copy the backslash and the byte it protects.
      out.push_back(c);
      if (i + 1 < text.size()) out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    const std::size_t len = detail::utf8Length(
        reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
    if (len == 0) {
      out.append(kReplacement);
      changed = true;
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return changed;
}

struct Attempt {
  bj::value value;
  bj::error_code ec;
  std::size_t consumed = 0;
  std::string badNumber;
};

Attempt parseOnce(std::string_view text, const ParseOptions& options) {
  bj::parse_options po;
  po.max_depth = options.maxDepth;
  bj::basic_parser<TreeHandler> p(po, bj::storage_ptr());
  Attempt a;
  a.consumed = p.write_some(false, text.data(), text.size(), a.ec);
  if (!a.ec && !options.allowTrailing && a.consumed < text.size()) {
    a.ec = bj::error::extra_data;
  }
  if (a.ec) {
    a.badNumber = std::move(p.handler().badNumber);
    return a;
  }
  a.value = p.handler().st.release();
  return a;
}

// Go-style messages; the offset helps find the spot in a large file.
std::string describe(const Attempt& a, std::string_view text, const ParseOptions& options) {
  if (a.ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (a.ec == bj::error::too_deep) {
    return "exceeded max depth of " + std::to_string(options.maxDepth);
  }
  if (a.ec == bj::error::exponent_overflow) {
    if (!a.badNumber.empty()) return "number " + a.badNumber + " is out of range";
    return "number out of range";
  }
  if (a.consumed >= text.size()) return a.ec.message();
  const auto c = static_cast<unsigned char>(text[a.consumed]);
  std::string m = "invalid character ";
  if (c >= 0x20 && c < 0x7f) {
    m += '\'';
    m += static_cast<char>(c);
    m += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    m += "'\\x";
    m += kHex[c >> 4];
    m += kHex[c & 0xF];
    m += '\'';
  }
  if (a.ec == bj::error::extra_data) return m + " after top-level value";
  return m + " at offset " + std::to_string(a.consumed);
}

}  // namespace

Result<boost::json::value> parse(std::string_view text, const ParseOptions& options) {
  Attempt a = parseOnce(text, options);
  if (!a.ec) return std::move(a.value);
  // Rare path: accept what Go's decoder accepts, then report the original error
  // if the text is still not JSON.
  std::string repaired;
  if (repairStrings(text, repaired)) {
    Attempt b = parseOnce(repaired, options);
    if (!b.ec) return std::move(b.value);
  }
  return fail(describe(a, text, options));
}

}  // namespace zanto::json
