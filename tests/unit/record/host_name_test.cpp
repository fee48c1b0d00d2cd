#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "board/board_url.hpp"
#include "record/board.hpp"

namespace dovra {
namespace {

std::string labels_of(std::size_t total) {
  std::string name;
  while (name.size() < total) name += "abcdefg.";
  name.resize(total);
  if (name.back() == '.') name.back() = 'h';
  return name;
}

TEST(ContactableHost, OnlyDottedQuadsAndRfc1123Names) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // Names and addresses that may be contacted.
      {"quorvane.local", true},
      {"bench-7", true},
      {"Board7.lab.example", true},
      {"board.local.", true},  // one final dot: the fully qualified form
      {"xn--bcher-kva.example", true},
      {"xn--d1acpjx3f.xn--p1ai", true},
      {"7seas.local", true},
      {"x1.2b", true},
      {"198.51.100.40", true},
      {std::string(63, 'a') + ".local", true},
      {labels_of(253), true},
      {labels_of(253) + ".", true},
      // Text that would steer a URL or a lookup elsewhere.
      {"x@198.51.100.7:8080/steered?", false},
      {"user@board", false},
      {"board:8080", false},
      {"board/x", false},
      {"board?x", false},
      {"board#x", false},
      {"bo ard", false},
      {"board%2e.local", false},
      {"http://board", false},
      {"board\n", false},
      // Shapes outside the rules.
      {"", false},
      {".", false},
      {"board..local", false},
      {".board", false},
      {"board.local..", false},
      {"-board.local", false},
      {"board-.local", false},
      {"Board_7.lab", false},
      {"b\xC3\xA4rd.local", false},
      {std::string(64, 'a') + ".local", false},
      {labels_of(254), false},
      // What a resolver would read as an address, but is no dotted quad.
      {"10.1.2", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"010.1.1.1", false},
      {"198.51.100.300", false},
      {"fe80::1", false},
      // Addresses that are this computer or nobody.
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contactable_host(c.text), c.ok) << c.text;
    EXPECT_EQ(board_url(c.text, "/system_state").has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace dovra
