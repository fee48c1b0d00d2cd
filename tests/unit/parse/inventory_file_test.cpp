/*
 * Table tests for the inventory file's field checks and its text form. checked_label trims
 * surrounding spaces, and checked_label and checked_note both limit length in code points and
 * refuse control characters, returning either the kept value or an error text. checked_tags drops
 * repeats before it applies its count and length limits. A round trip checks that the output of
 * render_inventory_file parses back to equal entries. A list of damaged texts then shows that
 * parse_inventory_file refuses rather than repairs: a wrong version, a repeated id or key, a
 * missing member, or a value the checks would never have produced.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse/inventory_file.hpp"

namespace dovra {
namespace {

TEST(InventoryFile, LabelAndNoteChecks) {
  struct Case {
    std::string in;
    bool note = false;  // checked as a note rather than a label
    std::string out;    // the value kept, or the error
    // Defaults to success, so only refused cases set it, and out then holds the exact error text
    // instead of a value.
    bool ok = true;
  };
  const Case cases[] = {
      {.in = "  rack-3-a  ", .out = "rack-3-a"},
      {.in = "", .out = ""},
      {.in = std::string(64, 'x'), .out = std::string(64, 'x')},
      {.in = std::string(65, 'x'), .out = "Label too long (64 characters at most)", .ok = false},
      // Characters, not bytes: 64 two-byte letters fit.
      {.in = [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(),
       .out = [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }()},
      {.in = "a\nb", .out = "Label must not hold control characters", .ok = false},
      {.in = "a\x1b[2Jb", .out = "Label must not hold control characters", .ok = false},
      {.in = "a\xC2\x9B" "b", .out = "Label must not hold control characters", .ok = false},
      {.in = "line one\nline two", .note = true, .out = "line one\nline two"},
      {.in = "tab\there", .note = true, .out = "Note must not hold control characters", .ok = false},
      {.in = std::string(1000, 'n'), .note = true, .out = std::string(1000, 'n')},
      {.in = std::string(1001, 'n'), .note = true, .out = "Note too long (1000 characters at most)", .ok = false},
  };
  for (const Case& c : cases) {
    // Both checkers return an expected-style value, with has_value() for acceptance and error()
    // for the message, so one table covers labels and notes alike.
    auto result = c.note ? checked_note(c.in) : checked_label(c.in);
    ASSERT_EQ(result.has_value(), c.ok) << c.in;
    // On success the kept, trimmed value is compared, and on failure the error text; the input is
    // streamed so a failing row can be identified.
    EXPECT_EQ(c.ok ? *result : result.error(), c.out) << c.in;
  }
}

TEST(InventoryFile, TagChecks) {
  // Every refused tag list yields this one message, whatever the reason, so the loop compares
  // against it instead of a per-case error.
  const std::string refused = "Tags: at most 8, each up to 24 letters, digits, - or _";
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out{};  // empty with ok false: refused
    bool ok = true;
  };
  const Case cases[] = {
      {.in = {"rack-3", "floor_2", "A1"}, .out = {"rack-3", "floor_2", "A1"}},
      {.in = {"dup", "x", "dup"}, .out = {"dup", "x"}},
      {.in = {}, .out = {}},
      {.in = {std::string(24, 't')}, .out = {std::string(24, 't')}},
      {.in = {std::string(25, 't')}, .ok = false},
      {.in = {""}, .ok = false},
      {.in = {"has space"}, .ok = false},
      {.in = {"t\xC3\xA4g"}, .ok = false},
      {.in = {"1", "2", "3", "4", "5", "6", "7", "8"}, .out = {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {.in = {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, .ok = false},
      // Repeats do not count against the limit.
      {.in = {"1", "2", "3", "4", "5", "6", "7", "8", "8"}, .out = {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    auto result = checked_tags(c.in);
    ASSERT_EQ(result.has_value(), c.ok) << testing::PrintToString(c.in);
    // Tags keep the order of their first appearance and later repeats are dropped, as the
    // {"dup","x","dup"} case shows.
    if (c.ok) EXPECT_EQ(*result, c.out);
    else EXPECT_EQ(result.error(), refused);
  }
}

TEST(InventoryFile, RoundTripsAndRefusesDamage) {
  // The first entry fills every field, including a label with quotes and a note with a line break,
  // which must survive escaping; the second leaves everything but id and times at their defaults.
  const std::vector<InventoryEntry> entries = {
      {.id = "020000000010", .ip = "198.51.100.10", .hostname = "stage-left", .board_type = "Quorvane One",
       .firmware_version = "1.2.0", .first_seen_unix = 100, .last_seen_unix = 200, .label = "Rack 3 \"A\"",
       .note = "fan replaced\nMarch", .tags = {"rack-3", "floor_2"}},
      {.id = "mdns-198.51.100.11", .first_seen_unix = 5, .last_seen_unix = 6},
  };
  // Rendering and then parsing must give back entries equal member by member, and the parse error
  // is printed if it fails.
  const std::string text = render_inventory_file(entries);
  auto parsed = parse_inventory_file(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, entries);

  // One board entry up to and including last_seen_unix; each damaged text appends label, note and
  // tags to it and closes the object, the array and the root.
  const std::string entry = R"({"id":"a","ip":"","hostname":"","board_type":"",)"
                            R"("firmware_version":"","first_seen_unix":1,"last_seen_unix":2,)";
  // Puts version 1 and the opening of the boards array in front of the first entry.
  const std::string entry_start = R"({"version":1,"boards":[)" + entry;
  const std::string damaged[] = {
      "",
      "{",
      "[]",
      R"({"version":2,"boards":[]})",
      R"({"version":1})",
      entry_start + R"("label":"","note":"","tags":[]},)" + entry + R"("label":"","note":"","tags":[]}]})",  // id twice
      entry_start + R"("label":"","note":"","tags":[1]}]})",                          // a tag not a string
      entry_start + R"("label":"x\u001b]0;t","note":"","tags":[]}]})",                // a control character
      entry_start + R"("label":" padded ","note":"","tags":[]}]})",                   // never written so
      entry_start + R"("label":"","label":"","note":"","tags":[]}]})",                // a repeated key
      entry_start + R"("label":"","note":"","tags":["a","b","c","d","e","f","g","h","i"]}]})",
      entry_start + R"("note":"","tags":[]}]})",                                     // no label
  };
  // Each damaged text must be refused as a whole, so no entries come back at all.
  for (const std::string& bad : damaged) EXPECT_FALSE(parse_inventory_file(bad)) << bad;
  // The control case: the same prefix with the three remaining members is accepted, so each
  // refusal above comes from its one change and not from the shared prefix.
  EXPECT_TRUE(parse_inventory_file(entry_start + R"("label":"","note":"","tags":[]}]})"));
}

}  // namespace
}  // namespace dovra
