#pragma once
// An event stream cut into lines across the pieces it arrives in. Lines end
// with a line feed or a carriage return and a line feed.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zanto {

// An upstream line may be up to this long.
inline constexpr std::size_t kMaxSSELine = 2 * 1024 * 1024;

class SSELines {
 public:
  // What a line over kMaxSSELine does: ends the reading (feed gives false),
  // or is dropped up to its end without being held.
  enum class Overlong { Cut, Skip };
  explicit SSELines(Overlong overlong = Overlong::Cut) : overlong_(overlong) {}

  // Hands each complete line of the piece to onLine until `stop` holds
  // (onLine may set it). False once a line passed kMaxSSELine under Cut.
  template <class OnLine>
  bool feed(std::string_view piece, const bool& stop, OnLine&& onLine) {
    std::size_t pos = 0;
    while (!stop && pos < piece.size()) {
      const void* nl = std::memchr(piece.data() + pos, '\n', piece.size() - pos);
      if (!nl) {
        if (!keep(piece.substr(pos))) return false;
        break;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
      const std::string_view rest = piece.substr(pos, end - pos);
      pos = end + 1;
      if (pending_.empty() && !skipping_) {
        // The whole line is in this piece: no copy.
        if (rest.size() > kMaxSSELine && !overlong(false)) return false;
        if (rest.size() <= kMaxSSELine) onLine(trimCR(rest));
        continue;
      }
      if (!keep(rest)) return false;
      if (!skipping_) onLine(trimCR(pending_));
      pending_.clear();
      skipping_ = false;
    }
    if (stop) pending_.clear();
    return true;
  }

  // The last line of a body that ended without a line feed.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (!pending_.empty() && !skipping_) onLine(trimCR(pending_));
    pending_.clear();
    skipping_ = false;
  }

 private:
  static std::string_view trimCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  // Holds part of an unfinished line; false when that cuts the reading.
  bool keep(std::string_view bytes) {
    if (skipping_) return true;
    if (pending_.size() + bytes.size() > kMaxSSELine) return overlong(true);
    pending_.append(bytes);
    return true;
  }
  bool overlong(bool unfinished) {
    if (overlong_ == Overlong::Cut) return false;
    pending_.clear();
    pending_.shrink_to_fit();
    skipping_ = unfinished;
    return true;
  }

  Overlong overlong_;
  std::string pending_;  // an unfinished line
  bool skipping_ = false;
};

}  // namespace zanto
