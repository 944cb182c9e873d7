// The stream usage reader: feeding a stream in arbitrary pieces must give the
// same usage as reading it whole, and no input may crash either reader.

#include "shaping/shaping.hpp"
#include "support/fuzz.hpp"

namespace shaping = zanto::shaping;
using zanto::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The selector seeds the piece sizes, so the fuzzer also explores the cuts.
  uint32_t seed = in.byte() * 2654435761u + 1;
  const std::string_view stream = in.rest();

  const shaping::Usage whole = shaping::ParseUsageFromSSE(stream);
  shaping::SSEUsageScanner scanner;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    if (n > stream.size() - at) n = stream.size() - at;
    scanner.feed(stream.substr(at, n));
    at += n;
  }
  const shaping::Usage pieces = scanner.finish();
  ZANTO_FUZZ_CHECK(pieces == whole, "pieces and whole stream read different usage");

  (void)shaping::ParseUsageFromResponse(stream);
  return 0;
}
