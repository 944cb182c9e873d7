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

#include "common/sse_lines.hpp"
#include "dialects/stream_transform.hpp"

namespace zanto::dialects {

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

// The reading side of every translation of an OpenAI chat stream: lines cut
// across pieces, each "data" payload that is a JSON object handed to
// chunk(), "[DONE]" ending the reading, a line over kMaxSSELine cutting it.
class ChatChunkTransform : public StreamTransform {
 public:
  bool feed(std::string& piece) final;
  bool finished() const final { return done_; }
  bool watchChunks(ChunkWatcher watcher) final {
    watcher_ = std::move(watcher);
    return true;
  }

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
  ChunkWatcher watcher_;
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
