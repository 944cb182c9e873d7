#pragma once
// Small readers shared by the wire-format translations: members that may be
// missing or of the wrong type, numbers of any JSON kind, and the framing of
// one server-sent event.

#include <boost/json/object.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "dialects/stream_transform.hpp"

namespace zanto::dialects {

// An upstream line may be up to this long; a longer one cuts the stream.
inline constexpr std::size_t kMaxSSELine = 2 * 1024 * 1024;

inline const boost::json::value* member(const boost::json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->value();
}

// The text of a string value; "" for anything else (or nullptr).
inline std::string_view textOf(const boost::json::value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// An integer, 64-bit unsigned or double, truncated toward zero and clamped
// to int64; 0 for anything else.
inline int64_t toInt(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    auto u = v->as_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->as_double());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// An upstream event stream cut into lines across the pieces it arrives in.
// Lines end with a line feed or a carriage return and a line feed.
class SSELines {
 public:
  // Hands each complete line of the piece to onLine until `stop` holds
  // (onLine may set it). False when a line passes kMaxSSELine.
  template <class OnLine>
  bool feed(std::string_view piece, const bool& stop, OnLine&& onLine) {
    size_t scan = pending_.size();  // only the new bytes can hold the next line feed
    pending_.append(piece);
    size_t start = 0;
    while (!stop) {
      size_t nl = pending_.find('\n', scan);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxSSELine) return false;
      onLine(trimCR(std::string_view(pending_.data() + start, nl - start)));
      start = scan = nl + 1;
    }
    pending_.erase(0, start);
    if (stop) pending_.clear();
    return pending_.size() <= kMaxSSELine;
  }

  // The last line of a body that ended without a line feed.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (!pending_.empty() && pending_.size() <= kMaxSSELine) onLine(trimCR(pending_));
    pending_.clear();
  }

 private:
  static std::string_view trimCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string pending_;  // an unfinished line
};

// The reading side of every translation of an OpenAI chat stream: lines cut
// across pieces, each "data" payload that is a JSON object handed to
// chunk(), "[DONE]" ending the reading, a line over kMaxSSELine cutting it.
class ChatChunkTransform : public StreamTransform {
 public:
  bool feed(std::string& piece) final;
  bool finished() const final { return done_; }

 protected:
  // The start of a payload line: "data: ", or "data:" to take the blank as
  // optional.
  explicit ChatChunkTransform(std::string_view dataPrefix) : prefix_(dataPrefix) {}
  // One upstream chunk; what it gives the client is appended to out.
  virtual void chunk(const boost::json::object& o, std::string& out) = 0;
  // For end(): the last line of a body that ended without a line feed.
  void finishLines(std::string& out);

 private:
  void line(std::string_view line, std::string& out);
  SSELines lines_;
  std::string_view prefix_;
  bool done_ = false;
};

// "event: <name>\ndata: <payload>\n\n"
inline std::string sseEvent(std::string_view name, std::string_view payload) {
  std::string out;
  out.reserve(name.size() + payload.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(payload).append("\n\n");
  return out;
}

}  // namespace zanto::dialects
