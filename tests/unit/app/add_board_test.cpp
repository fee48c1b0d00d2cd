/*
 * Checks that add_board_by_address refuses, with an exact message, text that is no usable board
 * address. This covers blanks, URLs, user or port extras, partial addresses, loopback, and the
 * unspecified, broadcast and multicast IPv4 addresses. No refusal may emit an event or add a
 * board.
 */
#include <gtest/gtest.h>

#include "app/add_board.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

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
      {"x@198.51.100.7:8080/steered?", "Not an IPv4 address or host name: x@198.51.100.7:8080/steered?"},
      // A board emulator on this computer is not added by loopback: see the README.
      {"127.0.0.1", "127.0.0.1 is this computer (loopback), not a board's address"},
      {" 127.1.2.3 ", "127.1.2.3 is this computer (loopback), not a board's address"},
      {"0.0.0.0", "0.0.0.0 is no single board's address"},
      {"255.255.255.255", "255.255.255.255 is no single board's address"},
      {"224.0.0.251", "224.0.0.251 is no single board's address"},
  };
  // The app and map are shared across cases, so the final checks cover every refusal at once.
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
