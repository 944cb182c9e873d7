#pragma once
// JSON output in exactly the bytes Go's encoding/json produces, over Boost.JSON
// trees, and a bounded, exact parser.
//
// Answers, cache keys and settings files are compared byte for byte with what
// the Go encoder writes, so every writer here follows its choices: map keys in
// ascending byte order, its string escapes, and its float64 layout (shortest
// round-trip digits; exponent form below 1e-6 and from 1e21 on, "1e-7" rather
// than "1e-07"). Integers keep their exact 64-bit value unless a form folds them
// through double.
//
// NaN and infinities have no JSON form. Go refuses to encode them; a writer here
// emits `null` in their place (so the output stays valid JSON) and remembers it:
// see Writer::hadNonFinite(). Trees that come from parse() never hold them.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zanto::json {

struct WriteOptions {
  // One level of indentation ("  " or "\t"); empty writes the compact form.
  // Indented output follows Go's MarshalIndent: a line per element, `"key": value`,
  // `{}` and `[]` for empty containers, no trailing line feed.
  std::string_view indent;
  // Write < > & inside strings as \u003c \u003e \u0026 (Go's default).
  bool escapeHTML = true;
  // Write every integer through its double value, as a value that went through
  // float64 would come out (2^53+1 becomes 9007199254740992).
  bool numbersAsDouble = false;
};

// Streaming writer for records in declared order. Appends to one string; commas,
// colons and indentation are placed by the writer. Trees given to value() have
// their object keys sorted, like Go's maps. The caller keeps the calls balanced
// (a key before each member value, every begin closed); the writer does not check.
//
//   Writer w;
//   w.beginObject().key("id").string(id).key("n").int64(n).endObject();
//   send(w.str());
class Writer {
 public:
  explicit Writer(const WriteOptions& options = {});

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& int64(std::int64_t v);
  Writer& uint64(std::uint64_t v);
  Writer& float64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A whole tree at the current position, maps sorted, in this writer's form.
  Writer& value(const boost::json::value& v);

  const std::string& str() const { return out_; }
  std::string take();  // moves the text out and resets the writer for reuse
  void clear();        // empties the text, keeps the buffer
  void reserve(std::size_t n) { out_.reserve(n); }

  // True once a NaN or an infinity was written (as null).
  bool hadNonFinite() const { return nonFinite_; }

 private:
  void prefix();
  void newline();
  void open(char bracket);
  void close(char bracket);
  void writeTree(const boost::json::value& v);
  void writeObject(const boost::json::object& o);

  std::string out_;
  std::string indent_;
  bool escapeHTML_;
  bool numbersAsDouble_;
  bool first_ = true;      // a container was just opened: no comma before the next element
  bool afterKey_ = false;  // the next value belongs to the key just written
  bool nonFinite_ = false;
  std::size_t depth_ = 0;
  // Sorting space shared by all nesting levels of value(), so a tree costs no
  // allocation per object once the writer has warmed up.
  std::vector<const boost::json::key_value_pair*> sorted_;
};

// Any form, per the options above.
std::string Write(const boost::json::value& v, const WriteOptions& options);

// HTTP answers: sorted keys, no spaces, HTML escaped, exact integers. No line feed.
std::string Compact(const boost::json::value& v);

// Cache keys: sorted keys, no HTML escaping, every number as the shortest
// decimal of its double (1, 1.0 and 1e0 are one number). No line feed.
std::string Canonical(const boost::json::value& v);

// Settings and document files, like Go's json.MarshalIndent(v, "", indent):
// sorted keys, HTML escaped unless asked otherwise, exact integers. No trailing
// line feed; the file writers add it.
std::string Indented(const boost::json::value& v, std::string_view indent, bool escapeHTML = true);

// Appends s as a quoted JSON string with Go's escapes: \" \\ \n \r \t, other
// control bytes as \u00XX, < > & as \u003c \u003e \u0026 when escapeHTML,
// U+2028 and U+2029 always escaped, and each byte of invalid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);

// Appends d in Go's float64 JSON form; NaN and infinities append `null` and
// return false.
bool appendFloat64(std::string& out, double d);

// Reading.

// Nesting deeper than any real request or settings file. Every tree walk in the
// program recurses, so the parser's bound is what keeps them off the stack's end.
inline constexpr std::size_t kDefaultMaxDepth = 1000;

struct ParseOptions {
  std::size_t maxDepth = kDefaultMaxDepth;
  // Read the first JSON value and ignore what follows it, as a streaming decoder
  // that reads one value does. Otherwise anything but white space after the value
  // is an error.
  bool allowTrailing = false;
};

// Parses one JSON text. Never throws; nesting past maxDepth is an error, as is a
// number outside the range of double. Integer literals that fit keep their exact
// int64/uint64 value; other numbers are the correctly rounded double of their
// text; "-0" is the double -0 (as a float64 decoder reads it).
// Like Go's decoder, invalid UTF-8 inside strings and unpaired UTF-16 surrogate
// escapes are accepted and read as U+FFFD.
Result<boost::json::value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace zanto::json
