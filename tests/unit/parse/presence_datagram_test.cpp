/*
 * Tests for the presence protocol's fixed-layout datagrams. They cover the 16-byte probe that is
 * sent out, and parse_presence_announce, which reads an announce of at least 137 bytes into host
 * name, board type, firmware version and address. Announces are checked by magic, header word and
 * message kind, and refused when host name and address are both empty after trimming. Fields are
 * fixed-width texts, trimmed, with invalid UTF-8 replaced, and a field filled to its end needs no
 * terminator. announce_to_board turns an accepted announce into a Board awaiting enrichment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "parse/presence_datagram.hpp"
#include "support/announce.hpp"

namespace dovra {
namespace {

using test::announce_bytes;

TEST(PresenceProbe, ExactSixteenBytes) {
  auto probe = presence_probe_bytes();
  const std::uint8_t expected[16] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E', 0x01, 0, 0, 0, 0x06, 0x10, 0, 0};
  EXPECT_EQ(std::memcmp(probe.data(), expected, 16), 0);
  EXPECT_FALSE(parse_presence_announce(probe));  // our own probe echoed back is ignored
}

TEST(PresenceAnnounce, WhichDatagramsAreAccepted) {
  auto valid = announce_bytes("board-1", "Quorvane One", "1.2.0", "198.51.100.10");
  // Copies the valid announce and changes one byte, so each case differs from an accepted datagram
  // in exactly one place.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = valid;
    b[at] = value;
    return b;
  };
  struct Case { const char* what; std::vector<std::uint8_t> bytes; bool accepted; };
  const Case cases[] = {
      {"137 bytes", valid, true},
      {"136 bytes", announce_bytes("board-1", "m", "f", "198.51.100.10", 136), false},
      {"longer datagram", announce_bytes("board-1", "m", "f", "198.51.100.10", 1024), true},
      {"header word 2", with(8, 2), false},
      {"message kind 0x1006", with(12, 0x06), false},
      {"wrong magic", with(0, 'X'), false},
      {"empty", {}, false},
      {"host name only", announce_bytes("board-1", "", "", ""), true},
      {"address only", announce_bytes("", "", "", "198.51.100.40"), true},
      {"host and address empty", announce_bytes("", "model", "1.0", ""), false},
      {"host and address only white space", announce_bytes("   ", "model", "1.0", " \t "), false},
  };
  // Only acceptance is checked, and the case name identifies a failure.
  for (const auto& c : cases) EXPECT_EQ(parse_presence_announce(c.bytes).has_value(), c.accepted) << c.what;
}

TEST(PresenceAnnounce, FieldsAreReadAsTexts) {
  auto long_tail = announce_bytes("board-1", "Quorvane One", "1.2.0", "198.51.100.10", 200);
  std::fill(long_tail.begin() + 137, long_tail.end(), 0xFF);  // never interpreted
  // Bytes 128 to 130 are outside the four fields, so changing them leaves every field as read.
  long_tail[128] = long_tail[129] = long_tail[130] = 0xEE;
  auto a = parse_presence_announce(long_tail);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostname, "board-1");
  EXPECT_EQ(a->board_type, "Quorvane One");
  EXPECT_EQ(a->firmware_version, "1.2.0");
  EXPECT_EQ(a->ip, "198.51.100.10");

  std::string full(32, 'h');
  // A 32-byte host name fills its field with no terminator and is still read whole.
  EXPECT_EQ(parse_presence_announce(announce_bytes(full, "", "", ""))->hostname, full);
  EXPECT_EQ(parse_presence_announce(announce_bytes("  padded ", "", "", "x"))->hostname, "padded");
  // The address is kept as text, and its form is not checked.
  EXPECT_EQ(parse_presence_announce(announce_bytes("h", "", "", "not-an-ip"))->ip, "not-an-ip");
  // An invalid byte becomes the replacement character U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(parse_presence_announce(announce_bytes("b\xFFx", "", "", ""))->hostname, "b\xEF\xBF\xBDx");
  // A 16-byte address field filled completely has no terminator and stops at the field's end.
  EXPECT_EQ(parse_presence_announce(announce_bytes("h", "", "", "255.255.255.2551"))->ip, "255.255.255.2551");
}

TEST(PresenceAnnounce, BoardFromAnnounce) {
  auto a = parse_presence_announce(announce_bytes("board-1", "Quorvane One", "1.2.0", "198.51.100.10"));
  ASSERT_TRUE(a);
  Board expected;
  expected.id = "001122aabbcc";
  expected.hostname = "board-1";
  expected.board_type = "Quorvane One";
  expected.ip = "198.51.100.10";
  expected.firmware_version = "1.2.0";
  EXPECT_EQ(announce_to_board(*a), expected);
  // expected is built with defaults, so a default Board is Pending, and the equality above shows
  // that announce_to_board leaves the board awaiting enrichment.
  EXPECT_EQ(expected.enrichment_status, EnrichmentStatus::Pending);
}

}  // namespace
}  // namespace dovra
