#include <gtest/gtest.h>

#include <string>

#include "record/terminal_text.hpp"

namespace dovra {
namespace {

using namespace std::string_literals;

TEST(TerminalSafe, ShowsControlsAndPassesTheRest) {
  struct Case {
    std::string text;
    std::string shown;
    const char* what;
  };
  const Case cases[] = {
      {.text = "board-7", .shown = "board-7", .what = "plain ASCII"},
      {.text = "", .shown = "", .what = "empty"},
      // C0: an OSC that retitles the window, a CSI that colours, and the line breaks.
      {.text = "\x1b]0;owned\x07"s, .shown = "\\x1b]0;owned\\x07", .what = "OSC title with BEL"},
      {.text = "\x1b[31mred"s, .shown = "\\x1b[31mred", .what = "CSI colour"},
      {.text = "a\tb\nc\rd"s, .shown = "a\\x09b\\x0ac\\x0dd", .what = "tab and line breaks"},
      {.text = "a\0b"s, .shown = "a\\x00b", .what = "zero byte"},
      {.text = "\x1f\x20"s, .shown = "\\x1f ", .what = "last C0 and the space after it"},
      {.text = "a\x7f"s, .shown = "a\\x7f", .what = "DEL"},
      // C1 as code points: the one-character CSI and OSC, and the edges of the block.
      {.text = "\xc2\x9b" "2J"s, .shown = "\\u009b2J", .what = "one-character CSI"},
      {.text = "\xc2\x80\xc2\x9d\xc2\x9f"s, .shown = "\\u0080\\u009d\\u009f", .what = "C1 edges and OSC"},
      {.text = "\xc2\xa0\xc2\xa9"s, .shown = "\xc2\xa0\xc2\xa9", .what = "no-break space and (c) after C1"},
      // Bidirectional embeddings, overrides and isolates, and their neighbours.
      {.text = "abc\xe2\x80\xaegpj.exe"s, .shown = "abc\\u202egpj.exe", .what = "right-to-left override"},
      {.text = "\xe2\x80\xaa\xe2\x80\xac"s, .shown = "\\u202a\\u202c", .what = "embedding and pop"},
      {.text = "\xe2\x81\xa6x\xe2\x81\xa9"s, .shown = "\\u2066x\\u2069", .what = "isolate and pop"},
      {.text = "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"s,
       .shown = "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       .what = "U+2029, U+202F, U+2065, U+206A are not among them"},
      // Valid multi-byte text passes unchanged.
      {.text = "K\xc3\xbc" "che \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"s,
       .shown = "K\xc3\xbc" "che \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
       .what = "two-, three- and four-byte characters"},
      // Invalid UTF-8: one U+FFFD per maximal invalid subsequence; a lone C1 byte is
      // not a control code point but an invalid byte.
      {.text = "a\xff" "b"s, .shown = "a\xef\xbf\xbd" "b", .what = "invalid byte"},
      {.text = "\x9b" "2J"s, .shown = "\xef\xbf\xbd" "2J", .what = "raw C1 byte"},
      {.text = "a\xe2\x82"s, .shown = "a\xef\xbf\xbd", .what = "truncated sequence at the end"},
      {.text = "\xc0\x9b"s, .shown = "\xef\xbf\xbd\xef\xbf\xbd", .what = "overlong C1"},
      {.text = "\xe0\x80\x9b"s, .shown = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", .what = "overlong C1, three bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.what;
}

}  // namespace
}  // namespace dovra
