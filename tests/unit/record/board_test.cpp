/*
 * Unit tests that pin down the board text and record helpers: uptime wording, decoding of
 * fixed-size C string fields, Unicode lower-casing, the JSON shape of a Board, and the address and
 * id checks. Each test feeds literal inputs and compares them with exact expected output. A change
 * to any helper's rounding, trimming, key order or accepted address range therefore shows up as a
 * failing case. Table-driven tests stream the row's input or label into the failure message, so
 * the failing row can be identified.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/app_handle.hpp"
#include "record/board.hpp"

namespace dovra {
namespace {

TEST(FormatUptime, UnitBoundaries) {
  struct Case { std::uint64_t secs; const char* text; };
  // Each unit is counted in whole units rounded down, so 119 s is still "1 minute" and 172799 s is
  // "1 day". The 64-bit maximum divided by 86400 gives 213503982334601, which shows the count is
  // neither capped nor overflowed.
  const Case cases[] = {
      {0, "Less than a minute"},    {59, "Less than a minute"}, {60, "1 minute"},
      {119, "1 minute"},            {120, "2 minutes"},         {3599, "59 minutes"},
      {3600, "1 hour"},             {7199, "1 hour"},           {7200, "2 hours"},
      {86399, "23 hours"},          {86400, "1 day"},           {172799, "1 day"},
      {172800, "2 days"},           {std::numeric_limits<std::uint64_t>::max(), "213503982334601 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.secs), c.text) << c.secs;
}

TEST(ParseCString, CutsDecodesAndTrims) {
  struct Case { std::string bytes; std::string text; const char* what; };
  using namespace std::string_literals;
  // The s suffix builds a std::string with its full length, so embedded zero bytes stay in the
  // input instead of ending the literal early.
  const Case cases[] = {
      {"abc\0def"s, "abc", "cut at the first zero byte"},
      {"  ab \n"s, "ab", "ASCII white space trimmed"},
      {"\xff"s, "\xEF\xBF\xBD", "lone invalid byte"},
      {"\0\0\0"s, "", "only zero bytes"},
      {""s, "", "empty input"},
      {"no-terminator"s, "no-terminator", "field filled without terminator"},
      // Each maximal invalid subsequence becomes one U+FFFD: a truncated 3-byte
      // sequence is one subpart, a stray continuation byte another.
      {"a\xE2\x82z"s, "a\xEF\xBF\xBDz", "truncated three-byte sequence"},
      {"a\x80\x80z"s, "a\xEF\xBF\xBD\xEF\xBF\xBDz", "two stray continuation bytes"},
      {"\xF0\x9F\x98\x80"s, "\xF0\x9F\x98\x80", "valid four-byte character kept"},
      {"\xED\xA0\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "encoded surrogate is three subparts"},
      // Unicode White_Space beyond ASCII: no-break space, ideographic space, line separator.
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8"s, "name", "non-ASCII white space trimmed"},
      {"a b"s, "a b", "inner space kept"},
      {"\xE2\x80\x8B" "x"s, "\xE2\x80\x8Bx", "zero-width space is not White_Space"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_c_string(c.bytes), c.text) << c.what;
}

TEST(UnicodeLower, FullCaseMapping) {
  EXPECT_EQ(unicode_lower("Alpha"), "alpha");
  EXPECT_EQ(unicode_lower("\xC3\x84PFEL"), "\xC3\xA4pfel");               // Ä
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                      // İ lower-cases to two code points
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");       // final sigma
}

// A default Board yields every key in a fixed order. Unset optionals become null, strings stay
// empty, flags are false, and enrichment_status starts as "pending".
TEST(BoardJson, AllFifteenKeysInOrderWithNulls) {
  Board board;
  board.id = "001122aabbcc";
  board.hostname = "board-1";
  board.ip = "198.51.100.10";
  EXPECT_EQ(dump_json(to_json(board)),
            R"({"id":"001122aabbcc","hostname":"board-1","board_type":"","ip":"198.51.100.10",)"
            R"("uptime":null,"firmware_version":"","update_available":false,"update_label":"",)"
            R"("available_firmware":null,"is_system_update":false,"update_state":null,)"
            R"("update_progress":null,"frame_rate":null,"receiving_data":null,"enrichment_status":"pending"})");
}

TEST(BoardJson, FilledOptionalsAndStatuses) {
  Board board;
  board.uptime = "1 hour";
  board.available_firmware = "1.3.0";
  board.update_state = "updating";
  board.update_progress = UpdateProgress{40, 100};
  board.frame_rate = 29.97f;
  board.receiving_data = true;
  board.enrichment_status = EnrichmentStatus::Failed;
  Json j = to_json(board);
  EXPECT_EQ(dump_json(j["update_progress"]), R"({"progress":40,"total":100})");
  // frame_rate is held as a float, so the expected text requires the shortest form that
  // round-trips the float, not the extra digits of a widened double.
  EXPECT_EQ(dump_json(j["frame_rate"]), "29.97");  // shortest form of the 32-bit value
  EXPECT_EQ(j["uptime"], "1 hour");
  EXPECT_EQ(j["enrichment_status"], "failed");
  board.enrichment_status = EnrichmentStatus::Ok;
  EXPECT_EQ(to_json(board)["enrichment_status"], "ok");
}

// JSON has no literal for infinities or NaN, so each of the three must serialize as null.
TEST(BoardJson, NonFiniteFrameRateIsNull) {
  for (float rate : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN()}) {
    Board board;
    board.frame_rate = rate;
    EXPECT_TRUE(to_json(board)["frame_rate"].is_null()) << rate;
  }
}

TEST(IsIpv4Text, StrictDottedQuad) {
  for (const char* yes : {"0.0.0.0", "198.51.100.10", "255.255.255.255"}) EXPECT_TRUE(is_ipv4_text(yes)) << yes;
  // Only exactly four decimal octets in 0..255 pass. Leading zeros, empty parts, a trailing dot, a
  // fifth part, a sign and surrounding space are all refused.
  for (const char* no : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "a.b.c.d",
                         "board.local", "1..3.4", " 1.2.3.4"}) {
    EXPECT_FALSE(is_ipv4_text(no)) << no;
  }
}

TEST(IsContactableAddress, UnicastAddressesOfOtherHostsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Beyond strict dotted-quad syntax, a first octet of 0, 127, or 224 and above is refused, while
  // private and link-local ranges pass.
  const Case cases[] = {
      {"1.0.0.1", true},
      {"10.0.0.5", true},
      {"169.254.10.20", true},  // link-local: a board without DHCP
      {"198.51.100.10", true},
      {"223.255.255.254", true},
      {"0.0.0.0", false},  // "this network": the connect lands on this computer
      {"0.1.2.3", false},
      {"127.0.0.1", false},  // loopback
      {"127.255.255.254", false},
      {"224.0.0.251", false},  // multicast
      {"239.1.1.1", false},
      {"240.0.0.1", false},  // reserved
      {"255.255.255.255", false},  // broadcast
      {"localhost", false},  // names are no addresses
      {"board.local", false},
      {"127.0.0.1:80", false},
      {"127.0.0.1:80/x?", false},
      {"[::1]", false},
      {"", false},
      {"01.2.3.4", false},
      {"198.51.100.10 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_contactable_address(c.text), c.ok) << c.text;
}

TEST(BoardIds, MacAndProvisionalPrefix) {
  const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  // The six bytes are written as lowercase hex with no separators.
  EXPECT_EQ(mac_to_id(mac), "001122aabbcc");
  // A provisional id is recognised by the case-sensitive prefix "mdns-" alone, even with nothing
  // after it.
  EXPECT_TRUE(is_provisional_id("mdns-198.51.100.10"));
  EXPECT_TRUE(is_provisional_id("mdns-"));
  EXPECT_FALSE(is_provisional_id("mdns"));
  EXPECT_FALSE(is_provisional_id("MDNS-1"));
}

}  // namespace
}  // namespace dovra
