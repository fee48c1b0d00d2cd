/*
 * Tests for the latest-release record. to_json, written out with dump_json, must give exactly
 * version and then release_page. parse_latest_release must accept any JSON object holding both as
 * strings, in any order and beside other members, and otherwise say why it refused. Error texts
 * are matched by substring, so wording around them may vary.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "host/app_handle.hpp"
#include "parse/release_manifest.hpp"

namespace dovra {
namespace {

using ::testing::HasSubstr;

TEST(LatestRelease, JsonFormHasExactlyTwoMembersInOrder) {
  // Compared as exact text, so member order and the lack of spaces are part of what is checked.
  EXPECT_EQ(dump_json(to_json({.version = "v0.4.0", .release_page = "https://example.com/dl"})),
            R"({"version":"v0.4.0","release_page":"https://example.com/dl"})");
}

TEST(LatestRelease, ManifestDecoding) {
  struct Case {
    const char* text;
    std::optional<LatestRelease> expected;
    // A substring the error must contain; unused when a result is expected.
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"version":"0.3.14","release_page":"https://example.com/r"})", LatestRelease{"0.3.14", "https://example.com/r"}},
      {R"({"notes":"x","release_page":"p","version":"v1","extra":{"a":[1]}})", LatestRelease{"v1", "p"}},
      {R"({"version":"0.3.14"})", std::nullopt, "missing member \"release_page\""},
      {R"({"version":3,"release_page":"p"})", std::nullopt, "member \"version\" is number, not a string"},
      {R"({"version":"1","release_page":null})", std::nullopt, "member \"release_page\" is null, not a string"},
      {R"(["0.3.14"])", std::nullopt, "not a JSON object"},
      {R"({"version":)", std::nullopt, "not valid JSON"},
  };
  for (const auto& c : cases) {
    // Tags every assertion in this pass with the manifest text.
    SCOPED_TRACE(c.text);
    auto got = parse_latest_release(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->version, c.expected->version);
      EXPECT_EQ(got->release_page, c.expected->release_page);
    } else {
      ASSERT_FALSE(got);
      // The message names the member and the JSON type found, for example null for release_page.
      EXPECT_THAT(got.error(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace dovra
