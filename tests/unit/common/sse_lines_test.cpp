#include "common/sse_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanto {
namespace {

// Feeds the stream in pieces of `size`; the lines seen and whether the
// reading went on to the end.
std::pair<std::vector<std::string>, bool> read(SSELines::Overlong mode, std::string_view stream,
                                               size_t size, std::string_view stopAt = {}) {
  SSELines lines(mode);
  std::vector<std::string> seen;
  bool stop = false;
  auto onLine = [&](std::string_view l) {
    seen.emplace_back(l);
    if (!stopAt.empty() && l == stopAt) stop = true;
  };
  for (size_t i = 0; i < stream.size() && !stop; i += size) {
    if (!lines.feed(stream.substr(i, size), stop, onLine)) return {seen, false};
  }
  if (!stop) lines.finish(onLine);
  return {seen, true};
}

TEST(SSELines, SameLinesWhateverThePieces) {
  const std::string stream = "data: a\r\n\nevent: x\ndata: b\r\nlast";
  const std::vector<std::string> want = {"data: a", "", "event: x", "data: b", "last"};
  for (auto mode : {SSELines::Overlong::Cut, SSELines::Overlong::Skip}) {
    for (size_t size : {1u, 2u, 5u, 64u}) {
      auto [seen, whole] = read(mode, stream, size);
      EXPECT_TRUE(whole);
      EXPECT_EQ(seen, want) << size;
    }
  }
  // Nothing after the line that stops the reading, not even a held part.
  EXPECT_EQ(read(SSELines::Overlong::Cut, "a\nSTOP\nb\nc", 3, "STOP").first,
            (std::vector<std::string>{"a", "STOP"}));
}

TEST(SSELines, OverlongLinesCutOrAreSkipped) {
  const std::string atLimit(kMaxSSELine, 'x');
  const std::string over = atLimit + "y";
  for (size_t size : {size_t{64 * 1024}, over.size() + 10}) {
    // A line of exactly the limit is read in both modes.
    auto fits = read(SSELines::Overlong::Cut, "a\n" + atLimit + "\nb\n", size);
    EXPECT_TRUE(fits.second);
    EXPECT_EQ(fits.first.size(), 3u);

    auto cut = read(SSELines::Overlong::Cut, "a\n" + over + "\nb\n", size);
    EXPECT_FALSE(cut.second) << size;
    EXPECT_EQ(cut.first, std::vector<std::string>{"a"});

    auto skipped = read(SSELines::Overlong::Skip, "a\n" + over + "\nb\n" + over, size);
    EXPECT_TRUE(skipped.second);
    EXPECT_EQ(skipped.first, (std::vector<std::string>{"a", "b"})) << size;
  }
}

}  // namespace
}  // namespace zanto
