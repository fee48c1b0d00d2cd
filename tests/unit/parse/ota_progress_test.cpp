/*
 * Tests for the OTA progress reader. parse_ota_progress reads state, progress and total from the
 * ota object of a JSON text. It gives nothing unless the text is exactly one object whose ota
 * object holds a string state. Progress and total are lenient: only non-negative integers count,
 * others fall back to 0 and 100, oversized integers keep their low 32 bits, and a total of 0
 * becomes 1. The state is cut to 64 code points without splitting a character.
 * parse_ota_from_system_state applies the same rules to an already parsed document.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parse/ota_progress.hpp"

namespace dovra {
namespace {

TEST(OtaProgressReaders, NumbersStatesAndShapes) {
  struct Case {
    const char* what;
    const char* text;
    // nullopt where the whole reading is refused; otherwise state, progress and total must all
    // match.
    std::optional<OtaProgress> expected;
  };
  const Case cases[] = {
      {"a plain reading", R"({"ota":{"state":"updating","progress":42,"total":100}})", OtaProgress{"updating", 42, 100}},
      {"white space around the value", " \n{\"ota\":{\"state\":\"started\",\"progress\":1,\"total\":9}}\t ", OtaProgress{"started", 1, 9}},
      {"other members ignored", R"({"board_model":"Q1","ota":{"updatable":[],"state":"x","progress":3,"total":4,"eta":7}})", OtaProgress{"x", 3, 4}},
      {"any state text", R"({"ota":{"state":"error: flash write failed"}})", OtaProgress{"error: flash write failed", 0, 100}},
      {"progress and total missing", R"({"ota":{"state":"updating"}})", OtaProgress{"updating", 0, 100}},
      {"total 0 becomes 1", R"({"ota":{"state":"updating","progress":5,"total":0}})", OtaProgress{"updating", 5, 1}},
      {"a fraction is no number", R"({"ota":{"state":"updating","progress":42.5,"total":100.0}})", OtaProgress{"updating", 0, 100}},
      {"an exponent is no number", R"({"ota":{"state":"updating","progress":4e1,"total":1E2}})", OtaProgress{"updating", 0, 100}},
      {"negative numbers", R"({"ota":{"state":"updating","progress":-3,"total":-1}})", OtaProgress{"updating", 0, 100}},
      {"minus zero is zero", R"({"ota":{"state":"updating","progress":-0}})", OtaProgress{"updating", 0, 100}},
      {"2^32 keeps its low bits", R"({"ota":{"state":"updating","progress":4294967296,"total":4294967297}})", OtaProgress{"updating", 0, 1}},
      {"2^32 + 5 as progress", R"({"ota":{"state":"updating","progress":4294967301}})", OtaProgress{"updating", 5, 100}},
      {"total cut to 0 becomes 1", R"({"ota":{"state":"updating","total":8589934592}})", OtaProgress{"updating", 0, 1}},
      {"beyond 64 bits keeps its low bits", R"({"ota":{"state":"updating","progress":18446744073709551623}})", OtaProgress{"updating", 7, 100}},
      {"numbers of the wrong type", R"({"ota":{"state":"updating","progress":"42","total":null}})", OtaProgress{"updating", 0, 100}},
      {"booleans are no numbers", R"({"ota":{"state":"updating","progress":true}})", OtaProgress{"updating", 0, 100}},
      {"state missing", R"({"ota":{"progress":42,"total":100}})", std::nullopt},
      {"state not a string", R"({"ota":{"state":1}})", std::nullopt},
      {"state null", R"({"ota":{"state":null}})", std::nullopt},
      {"ota missing", R"({"state":"updating"})", std::nullopt},
      {"ota not an object", R"({"ota":"updating"})", std::nullopt},
      {"ota null", R"({"ota":null})", std::nullopt},
      {"an array", R"([{"ota":{"state":"updating"}}])", std::nullopt},
      {"a string", R"("updating")", std::nullopt},
      {"not JSON", "updating 42%", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a second value after the first", R"({"ota":{"state":"updating"}} {})", std::nullopt},
      {"cut off", R"({"ota":{"state":"upda)", std::nullopt},
  };
  // The case name is printed when a reading differs.
  for (const auto& c : cases) EXPECT_EQ(parse_ota_progress(c.text), c.expected) << c.what;

  // The same reader over an already parsed document.
  EXPECT_EQ(parse_ota_from_system_state(nlohmann::json::parse(R"({"ota":{"state":"finished","progress":100}})")),
            (OtaProgress{"finished", 100, 100}));
  // A document that is not an object, here the number 42, gives no reading rather than throwing.
  EXPECT_EQ(parse_ota_from_system_state(nlohmann::json(42)), std::nullopt);
}

TEST(OtaProgressReaders, AStateIsCutAfter64CodePointsAndStaysValidUtf8) {
  const std::string a64(64, 'a');
  const std::string e_acute = "\u00e9";        // 2 bytes
  const std::string euro = "\u20ac";           // 3 bytes
  const std::string smile = "\U0001F600";      // 4 bytes
  std::string mixed64;
  // Four characters of 1, 2, 3 and 4 bytes, sixteen times: 64 code points but 160 bytes, so a cut
  // counted in bytes would shorten it.
  for (int i = 0; i < 16; ++i) mixed64 += "a" + e_acute + euro + smile;
  struct Case {
    const char* what;
    std::string state;
    std::string expected;
  };
  const Case cases[] = {
      {.what = "short text kept", .state = "updating", .expected = "updating"},
      {.what = "64 characters kept", .state = a64, .expected = a64},
      {.what = "65 cut to 64", .state = a64 + "b", .expected = a64},
      {.what = "a megabyte cut to 64", .state = std::string(1 << 20, 'x'), .expected = std::string(64, 'x')},
      {.what = "counted by code point, not byte", .state = mixed64, .expected = mixed64},
      {.what = "a 2-byte character after 64 is dropped whole", .state = a64 + e_acute, .expected = a64},
      {.what = "a 4-byte character after 64 is dropped whole", .state = a64 + smile + "z", .expected = a64},
      {.what = "multi-byte characters at the cut", .state = mixed64 + smile + euro, .expected = mixed64},
      {.what = "empty", .state = "", .expected = ""},
  };
  for (const auto& c : cases) {
    // The state goes through the JSON writer so that each case differs only in that string;
    // progress 1 shows the other members are still read after the cut.
    const std::string text = nlohmann::json{{"ota", {{"state", c.state}, {"progress", 1}}}}.dump();
    auto reading = parse_ota_progress(text);
    ASSERT_TRUE(reading) << c.what;
    EXPECT_EQ(reading->state, c.expected) << c.what;
    EXPECT_EQ(reading->progress, 1u) << c.what;
    // Valid UTF-8: the JSON writer throws on anything else.
    EXPECT_NO_THROW((void)nlohmann::json(reading->state).dump()) << c.what;
  }
}

TEST(ParseJsonKeepingIntegers, OnlyHugeIntegersDifferFromThePlainParser) {
  // Ordinary values, including the 64-bit maximum, fractions, exponents and literals, must parse
  // to the same document as nlohmann::json::parse.
  for (const char* text : {R"({"a":[1,-2,3.5,1e3,"x",null,true],"b":{"c":18446744073709551615}})", "-7", "0.25", "[]"}) {
    EXPECT_EQ(parse_json_keeping_integers(text), nlohmann::json::parse(text)) << text;
  }
  // 18446744073709551617 is 2^64 + 1; only its low 64 bits, 1, are kept as an unsigned integer.
  EXPECT_EQ(parse_json_keeping_integers("18446744073709551617"), nlohmann::json(1u));
  // A huge negative integer is not wrapped but becomes a floating-point number.
  EXPECT_TRUE(parse_json_keeping_integers("-18446744073709551617")->is_number_float());
  // Invalid JSON yields nullopt rather than an exception.
  EXPECT_EQ(parse_json_keeping_integers("[1,"), std::nullopt);
}

}  // namespace
}  // namespace dovra
