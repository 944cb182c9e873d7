#pragma once
// What the stream relay plugs in per endpoint: how upstream pieces become the
// client's bytes. The relay itself (failover, back-pressure, cancellation,
// accounting) is one piece of code for every endpoint.

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zanto::dialects {

// Sees each upstream chunk a transform parsed, before the transform uses it.
using ChunkWatcher = std::function<void(const boost::json::object&)>;

class StreamTransform {
 public:
  virtual ~StreamTransform() = default;
  // Bytes sent before the first upstream piece.
  virtual std::string begin() { return {}; }
  // Turns one upstream piece, in place, into the bytes for the client (which
  // may be none). Returns false when the upstream can no longer be read
  // sensibly (a line over the limit): the stream is then cut.
  virtual bool feed(std::string& piece) = 0;
  // Hands every parsed upstream chunk to the watcher as well, so the relay
  // need not read the stream a second time; false when this transform does
  // not parse chunks.
  virtual bool watchChunks(ChunkWatcher watcher) { return false; }
  // True once the upstream said it is finished: reading stops there.
  virtual bool finished() const { return false; }
  // Closing bytes of a complete stream.
  virtual std::string end() { return {}; }
  // Closing bytes of a stream cut by the upstream or the gateway; empty means
  // the answer is aborted (no clean end), so the client can tell.
  virtual std::string cut(std::string_view why) { return {}; }
  // Why the answer cannot end well, in the upstream's own words (an error
  // event) or this transform's (a stream that stopped short); empty when
  // nothing went wrong. Read after feed gave false or after end().
  virtual std::string failure() const { return {}; }
};

}  // namespace zanto::dialects
