/*
 * Tests for the known-boards file: the exact text that render_known_boards_file writes, with
 * two-space indentation and no trailing newline, and the rules parse_known_boards_file reads by.
 * Reading is strict about the members it knows. boards, ip, hostname and last_seen_unix must have
 * the right type and appear once, and a time must be a whole number that fits 64 unsigned bits.
 * Any other key is ignored, even when it repeats. hostname may be left out and then reads as
 * empty.
 */
#include <gtest/gtest.h>

#include "parse/known_boards_file.hpp"

namespace dovra {
namespace {

TEST(KnownBoardsFileText, ExactWrittenForm) {
  // An empty list still writes the boards member, as an empty array on the same line.
  EXPECT_EQ(render_known_boards_file({}), "{\n  \"boards\": []\n}");
  // Each board object is written with ip, hostname and last_seen_unix in that order, and an empty
  // hostname is written rather than left out.
  EXPECT_EQ(render_known_boards_file({{"198.51.100.10", "board-1", 42}, {"198.51.100.11", "", 7}}),
            "{\n"
            "  \"boards\": [\n"
            "    {\n"
            "      \"ip\": \"198.51.100.10\",\n"
            "      \"hostname\": \"board-1\",\n"
            "      \"last_seen_unix\": 42\n"
            "    },\n"
            "    {\n"
            "      \"ip\": \"198.51.100.11\",\n"
            "      \"hostname\": \"\",\n"
            "      \"last_seen_unix\": 7\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(KnownBoardsFileText, ReadRules) {
  struct Case { const char* what; const char* text; bool readable; };
  const Case cases[] = {
      {"minimal", R"({"boards":[]})", true},
      {"hostname defaults", R"({"boards":[{"ip":"a","last_seen_unix":1}]})", true},
      {"unknown keys ignored", R"({"boards":[{"ip":"a","last_seen_unix":1,"x":[null]}],"extra":{"y":1}})", true},
      {"unknown key repeated", R"({"boards":[{"ip":"a","last_seen_unix":1,"x":1,"x":2}]})", true},
      {"not JSON", R"({"boards":[)", false},
      {"boards missing", R"({})", false},
      {"root not an object", R"([])", false},
      {"boards not an array", R"({"boards":{}})", false},
      {"boards twice", R"({"boards":[],"boards":[]})", false},
      {"ip twice", R"({"boards":[{"ip":"a","ip":"b","last_seen_unix":1}]})", false},
      {"ip missing", R"({"boards":[{"last_seen_unix":1}]})", false},
      {"last_seen_unix missing", R"({"boards":[{"ip":"a"}]})", false},
      {"ip a number", R"({"boards":[{"ip":1,"last_seen_unix":1}]})", false},
      {"hostname null", R"({"boards":[{"ip":"a","hostname":null,"last_seen_unix":1}]})", false},
      {"negative time", R"({"boards":[{"ip":"a","last_seen_unix":-1}]})", false},
      {"fractional time", R"({"boards":[{"ip":"a","last_seen_unix":1.5}]})", false},
      {"time too large", R"({"boards":[{"ip":"a","last_seen_unix":18446744073709551616}]})", false},
      {"element not an object", R"({"boards":["a"]})", false},
  };
  // Only acceptance is checked here, and the case name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(parse_known_boards_file(c.text).has_value(), c.readable) << c.what;
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t, so it sits just below the refused
  // "time too large" value.
  auto file = parse_known_boards_file(R"({"boards":[{"ip":"a","last_seen_unix":18446744073709551615}]})");
  ASSERT_TRUE(file);
  // The omitted hostname reads as the empty string.
  EXPECT_EQ(file->boards[0].hostname, "");
  EXPECT_EQ(file->boards[0].last_seen_unix, 18446744073709551615u);
}

}  // namespace
}  // namespace dovra
