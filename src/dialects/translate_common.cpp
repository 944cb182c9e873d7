#include "dialects/translate_common.hpp"

#include <boost/json/value.hpp>

#include "common/strings.hpp"
#include "json/json.hpp"

namespace zanto::dialects {

bool ChatChunkTransform::feed(std::string& piece) {
  std::string in = std::move(piece);
  piece.clear();
  return lines_.feed(in, done_, [&](std::string_view l) { line(l, piece); });
}

void ChatChunkTransform::finishLines(std::string& out) {
  if (!done_) lines_.finish([&](std::string_view l) { line(l, out); });
}

void ChatChunkTransform::line(std::string_view l, std::string& out) {
  if (!hasPrefix(l, prefix_)) return;
  auto payload = trimSpace(l.substr(prefix_.size()));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  auto v = json::parse(payload);
  if (!v || !v->is_object()) return;
  if (watcher_) watcher_(v->as_object());
  chunk(v->as_object(), out);
}

}  // namespace zanto::dialects
