/*
 * Checks which text counts as a host name, and that add_board_by_address refuses text that is
 * neither an IPv4 address nor a host name. Each refusal must carry its exact message and leave no
 * event and no board behind.
 */
#include <gtest/gtest.h>

#include "discovery/add_board.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

// Accepted names are labels of letters, digits, hyphens or underscores, joined by single dots,
// with an optional final dot. Refused are a last label of digits only (x1.2, 10.1.2), IPv4-like
// text, URL or port extras, spaces, non-ASCII bytes and IPv6 text.
TEST(AddBoard, HostNames) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"quorvane.local", true},    {"bench-7", true},         {"Board_7.lab.example.", true},
      {"a.b.c.d.e", true},         {"x1.2b", true},           {"x1.2", false},
      {"", false},
      {".", false},                {"a..b", false},           {".a", false},
      {"10.1.2", false},           {"198.51.100.300", false}, {"010.1.1.1", false},
      {"http://board", false},     {"board/x", false},        {"user@board", false},
      {"board:8080", false},       {"bo ard", false},         {"b\xC3\xA4rd", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_name_text(c.text), c.ok) << c.text;
  // A single label may hold up to 63 characters: 63 passes and 64 fails.
  EXPECT_TRUE(is_host_name_text(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(is_host_name_text(std::string(64, 'a') + ".b"));
  // Repeating "abcdefg." and cutting at 254 gives a name made only of valid labels, ending in
  // "abcdef". It is refused on its total length alone.
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefg.";
  EXPECT_FALSE(is_host_name_text(long_name.substr(0, 254)));
}

TEST(AddBoard, WhatIsNotAnAddressIsRefusedWithoutAnyRequest) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"", "No IP address"},
      {" \t\u00A0", "No IP address"},
      {" http://198.51.100.10/ ", "Not an IPv4 address or host name: http://198.51.100.10/"},
      {"198.51.100.10/system_state?x", "Not an IPv4 address or host name: 198.51.100.10/system_state?x"},
      {"evil@198.51.100.10", "Not an IPv4 address or host name: evil@198.51.100.10"},
      {"10.1.2", "Not an IPv4 address or host name: 10.1.2"},
  };
  // One app and one map serve every case, so the checks after the loop prove that no case left an
  // event or a board.
  auto app = std::make_shared<test::RecordingApp>();
  auto boards = new_board_map();
  for (const auto& c : cases) {
    auto added = test::run_on_runtime(add_board_by_address(app, boards, KnownBoardsStore(), c.address));
    ASSERT_FALSE(added) << c.address;
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(board_count(boards), 0u);
}

}  // namespace
}  // namespace dovra
