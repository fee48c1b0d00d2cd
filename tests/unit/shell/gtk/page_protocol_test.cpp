/*
 * Checks the helpers that sit between the window and its embedded page: quoting text as a string
 * literal, deciding which URIs are the page, mapping request paths to embedded files, and parsing
 * the page's bridge messages. Each test runs a table of cases through one function and names the
 * case in any failure. One test also reads the resource XML and the web folder named by build-time
 * macros, which ties the served paths both to the files on disk and to the embedded list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "shell/gtk/page_protocol.hpp"

namespace dovra::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

// Reads a literal back the way the page would; its escapes are JSON escapes.
std::string read_back(const std::string& literal) { return ordered_json::parse(literal).get<std::string>(); }

// Each literal must parse back to its expected text and hold only printable ASCII, with no angle
// brackets or ampersands, so anything else has to arrive escaped. For example, "bad\xFFutf8" reads
// back with its invalid byte replaced, and the call does not throw.
TEST(JsStringLiteral, SurvivesAnythingThePayloadMayHold) {
  struct Case { std::string text; std::string expected; const char* what; };
  const Case cases[] = {
      {"plain", "plain", "plain text"},
      {"", "", "empty"},
      {"say \"hi\" \\ 'x'", "say \"hi\" \\ 'x'", "quotes and backslash"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "line and paragraph separators"},
      {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>", "closing script tag"},
      {"<!-- & -->", "<!-- & -->", "markup comment and ampersand"},
      {"line\nbreak\r\ttab\0nul"s, "line\nbreak\r\ttab\0nul"s, "control characters and NUL"},
      {"Scanning\xE2\x80\xA6 \xF0\x9F\x98\x80", "Scanning\xE2\x80\xA6 \xF0\x9F\x98\x80", "ellipsis and astral character"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8", "invalid UTF-8 replaced, not thrown on"},
      {R"([{"ip":"198.51.100.10","hostname":"q\u2028"}])", R"([{"ip":"198.51.100.10","hostname":"q\u2028"}])",
       "JSON text with its own escapes"},
  };
  for (const auto& c : cases) {
    const std::string literal = js_string_literal(c.text);
    EXPECT_EQ(read_back(literal), c.expected) << c.what;
    // Walking the bytes as unsigned char makes any byte from 0x80 up compare as large, so a raw
    // multi-byte UTF-8 sequence left in the literal fails the first check.
    for (unsigned char ch : literal) {
      EXPECT_LT(ch, 0x80) << c.what << ": non-ASCII byte in " << literal;
      EXPECT_TRUE(ch != '<' && ch != '>' && ch != '&' && ch >= 0x20) << c.what << ": " << literal;
    }
  }
}

// Scheme and host compare without case, and the host must be exactly app, with no userinfo, port
// or longer name. Any path, query or fragment may follow.
TEST(PageUri, OnlyTheEmbeddedPage) {
  struct Case { const char* uri; bool ours; };
  const Case cases[] = {
      {"dovra://app/index.html", true},
      {"dovra://app/", true},
      {"dovra://app", true},
      {"dovra://app/index.html#", true},
      {"dovra://app/index.html?x=1", true},
      {"DOVRA://APP/main.js", true},
      {"dovra://app.example/index.html", false},
      {"dovra://app@198.51.100.10/", false},
      {"dovra://app:80/", false},
      {"dovra://other/index.html", false},
      {"dovra:app", false},
      {"http://198.51.100.10/", false},
      {"https://app/index.html", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_uri(c.uri), c.ours) << c.uri;
}

// Only exact root-level names are served, and "/" and "" both give index.html. Trailing slashes,
// dot segments, subfolders and another letter case find nothing.
TEST(AssetForPath, ServesThePageFilesOnly) {
  struct Case { const char* path; const char* file; const char* mime; };
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/main.js", "main.js", "text/javascript"},  // module scripts need a script type
      {"/table.js", "table.js", "text/javascript"},  // imported by main.js
      {"/shell.js", "shell.js", "text/javascript"},
      {"/styles.css", "styles.css", "text/css"},
      {"/bridge.js", nullptr, nullptr},  // the window's injected script is not a page file
      {"/table.js/", nullptr, nullptr},
      {"/./table.js", nullptr, nullptr},
      {"/../index.html", nullptr, nullptr},
      {"/web/main.js", nullptr, nullptr},
      {"/MAIN.JS", nullptr, nullptr},
      {"/favicon.ico", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto asset = asset_for_path(c.path);
    // A null file marks a path that must find no asset.
    if (c.file == nullptr) {
      EXPECT_FALSE(asset) << c.path;
      continue;
    }
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->file, c.file) << c.path;
    EXPECT_EQ(asset->mime_type, c.mime) << c.path;
  }
}

// A file added to web/ must be both served and embedded, or the page fails to load
// it in the window only (the page tests serve web/ straight from the folder).
TEST(AssetForPath, ServesAndEmbedsEveryFileOfTheWebFolder) {
  // The extensions the page may use, with the type each must be served as; files with other
  // extensions in the folder are skipped.
  const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};
  std::ifstream xml_file(DOVRA_RESOURCE_XML);
  ASSERT_TRUE(xml_file) << DOVRA_RESOURCE_XML;
  const std::string xml{std::istreambuf_iterator<char>(xml_file), std::istreambuf_iterator<char>()};
  // Only the gresource with the web prefix is searched, from its prefix attribute to its closing
  // tag, so a file embedded under another prefix does not count.
  const auto web_begin = xml.find(R"(prefix="/com/quorvane/dovra/web")");
  ASSERT_NE(web_begin, std::string::npos);
  // If no closing tag follows, find gives npos and substr keeps the rest of the text.
  const std::string web_section = xml.substr(web_begin, xml.find("</gresource>", web_begin) - web_begin);

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DOVRA_WEB_DIR)) {
    const std::string name = entry.path().filename().string();
    const auto type = types.find(entry.path().extension().string());
    if (!entry.is_regular_file() || type == types.end()) continue;
    ++files;
    auto asset = asset_for_path("/" + name);
    ASSERT_TRUE(asset) << name << " is not served";
    EXPECT_EQ(asset->file, name);
    EXPECT_EQ(asset->mime_type, type->second) << name;
    EXPECT_NE(web_section.find("<file>" + name + "</file>"), std::string::npos) << name << " is not embedded";
  }
  // Keeps a wrong or empty folder from letting the loop pass with nothing checked.
  EXPECT_GE(files, 4);  // the page, its styles and at least two modules
}

// The id must be an integer and cmd a string. A missing or null args reads as an empty object,
// while any other value that is not an object is rejected.
TEST(BridgeMessage, ReadsCallsAndExplainsBadOnes) {
  auto call = parse_bridge_message(R"({"id":7,"cmd":"open_board_url","args":{"ip":"198.51.100.10"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->command, "open_board_url");
  EXPECT_EQ(call->args, ordered_json({{"ip", "198.51.100.10"}}));

  for (const char* no_args : {R"({"id":1,"cmd":"list_boards"})", R"({"id":1,"cmd":"list_boards","args":null})"}) {
    auto defaulted = parse_bridge_message(no_args);
    ASSERT_TRUE(defaulted) << no_args;
    EXPECT_EQ(defaulted->args, ordered_json::object()) << no_args;
  }

  // The error carries the id whenever the message is an object with an integer id, even if the
  // rest is bad. Unreadable messages and string or fractional ids give none.
  struct Bad { const char* message; std::optional<std::int64_t> id; };
  const Bad bad[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"list_boards"})", std::nullopt},
      {R"({"id":"1","cmd":"list_boards"})", std::nullopt},
      {R"({"id":1.5,"cmd":"list_boards"})", std::nullopt},
      {R"({"id":3})", 3},
      {R"({"id":4,"cmd":5})", 4},
      {R"({"id":5,"cmd":"start_all_updates","args":["198.51.100.10"]})", 5},
      {R"({"id":6,"cmd":"list_boards","args":"x"})", 6},
  };
  for (const auto& b : bad) {
    auto result = parse_bridge_message(b.message);
    ASSERT_FALSE(result) << b.message;
    EXPECT_EQ(result.error().id, b.id) << b.message;
    EXPECT_FALSE(result.error().text.empty()) << b.message;
  }
}

}  // namespace
}  // namespace dovra::shell
