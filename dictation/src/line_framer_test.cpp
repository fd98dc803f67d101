/*
 * Drives LineFramer through a Recorder sink that logs each delivered line and marks each over-long
 * line with "<too long>", so a test compares one ordered list of events. Frame cuts the input into
 * blocks of a chosen size before feeding, which moves line ends to different places within blocks.
 * It always calls finish, so a last line without a line feed is counted.
 */
#include "line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel2::dictation {
namespace {

struct Recorder : LineSink {
  std::vector<std::string> events;
  void onLine(std::string_view line) override { events.emplace_back(line); }
  void onTooLong() override { events.emplace_back("<too long>"); }
};

std::vector<std::string> Frame(const std::string& input, std::size_t block = 65536) {
  Recorder r;
  LineFramer f;
  for (std::size_t i = 0; i < input.size(); i += block) {
    f.feed(input.data() + i, std::min(block, input.size() - i), r);
  }
  f.finish(r);
  return r.events;
}

TEST(LineFramer, SplitsLinesAndSkipsEmptyOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Frame("a\nb\r\n\n\r\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(Frame("a\r\r\n"), (V{"a\r"}));  // only one carriage return is dropped
  EXPECT_EQ(Frame("one\ntwo\n", 1), (V{"one", "two"}));
  EXPECT_EQ(Frame("tail without newline", 3), (V{"tail without newline"}));
  EXPECT_EQ(Frame(""), V{});
}

TEST(LineFramer, LimitBoundaries) {
  const std::string max(kMaxRequestLine, 'x');
  // 65536 divides kMaxRequestLine (4194304 = 64 × 65536), so a line end falls right at a block
  // edge; the odd 1000003 puts it inside a block.
  for (std::size_t block : {std::size_t(65536), std::size_t(1000003)}) {
    auto ev = Frame(max + "\n" + max + "\r\nnext\n", block);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].size(), kMaxRequestLine);
    EXPECT_EQ(ev[1].size(), kMaxRequestLine);
    EXPECT_EQ(ev[2], "next");

    ev = Frame(max + "x\nnext\n", block);
    EXPECT_EQ(ev, (std::vector<std::string>{"<too long>", "next"}));
    ev = Frame(max + "x\r\nnext", block);
    EXPECT_EQ(ev, (std::vector<std::string>{"<too long>", "next"}));
  }
}

TEST(LineFramer, DiscardsAVeryLongLineWithoutKeepingIt) {
  Recorder r;
  LineFramer f;
  std::string block(65536, 'y');
  for (int i = 0; i < 200; ++i) f.feed(block.data(), block.size(), r);  // 12.5 MiB, no line feed
  EXPECT_TRUE(f.discarding());
  // Zero pending bytes after 200 × 65536 = 13107200 bytes shows the dropped line is not kept in
  // memory.
  EXPECT_EQ(f.pendingSize(), 0u);
  f.feed("zz\nok\n", 6, r);
  EXPECT_EQ(r.events, (std::vector<std::string>{"<too long>", "ok"}));
  // A discarded line cut off by the end of input gives nothing.
  for (int i = 0; i < 70; ++i) f.feed(block.data(), block.size(), r);
  f.finish(r);
  // 70 × 65536 = 4587520 bytes exceeds kMaxPendingLine, so the second line is also being dropped
  // when finish runs, and it adds neither a line nor a marker.
  EXPECT_EQ(r.events.size(), 2u);
}

}  // namespace
}  // namespace varnel2::dictation
