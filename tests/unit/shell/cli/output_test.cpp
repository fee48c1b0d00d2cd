/*
 * Checks that the formatters for the board table, status, update reports, rollout ends and history
 * show text that came from boards escaped, so no raw terminal control reaches the screen. Hostile
 * inputs carry escape sequences, UTF-8 C1 and bidirectional controls, and a carriage return.
 * has_terminal_control then scans each produced line for them. The column checks count characters
 * rather than bytes, skipping UTF-8 continuation bytes, so a multibyte cell or an escape must not
 * shift later columns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/cli/history.hpp"
#include "shell/cli/output.hpp"
#include "shell/cli/update.hpp"

namespace dovra::cli {
namespace {

// Whether a terminal would act on some of the text: C0, DEL, C1 (U+0080-009F) or a
// bidirectional control.
bool has_terminal_control(const std::string& text) {
  for (const unsigned char byte : text) {
    // Tab and newline count as well, so every produced line must be a single line with no raw
    // control byte.
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  for (int c1 = 0x80; c1 <= 0x9F; ++c1) {
    // In UTF-8 a C1 control is the pair 0xC2 then 0x80–0x9F, so the pair is searched rather than
    // the single byte, which also appears inside other characters.
    if (text.find(std::string{'\xC2', static_cast<char>(c1)}) != std::string::npos) return true;
  }
  // Embeddings and overrides U+202A–U+202E and isolates U+2066–U+2069, searched as their UTF-8
  // encodings.
  for (const char* bidi : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(bidi) != std::string::npos) return true;
  }
  return false;
}

// A board whose every text came from a forged announce.
Board hostile_board() {
  Board b;
  b.hostname = "\x1b]0;owned\x07";
  b.board_type = "\xC2\x9B" "2J\xE2\x80\xAE";
  b.firmware_version = "\x1b[31m";
  b.ip = "198.51.100.10";
  b.uptime = "5 minutes\r";
  b.enrichment_status = EnrichmentStatus::Ok;
  return b;
}

TEST(TableLines, NetworkTextIsShownEscapedAndColumnsStayAligned) {
  Board plain;
  // "Küche" is six bytes but five characters, so a column width taken from byte counts would
  // misalign the rows after it.
  plain.hostname = "K\xC3\xBC" "che";  // two bytes, one column
  plain.board_type = "Quorvane One";
  plain.firmware_version = "1.2.0";
  plain.ip = "198.51.100.11";
  const auto lines = table_lines({hostile_board(), plain});
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_FALSE(has_terminal_control(line)) << line;
  EXPECT_EQ(lines[1].substr(0, 16), "\\x1b]0;owned\\x07");
  EXPECT_NE(lines[1].find("\\u009b2J\\u202e"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\\x1b[31m"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("5 minutes\\x0d"), std::string::npos) << lines[1];
  // The firmware column begins at the same character on every line.
  auto column = [](const std::string& line, const std::string& cell) {
    const std::string before = line.substr(0, line.find(cell));
    // Counts the bytes that are not 10xxxxxx continuation bytes, which is the number of characters
    // before the cell.
    return std::count_if(before.begin(), before.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  EXPECT_EQ(column(lines[0], "Firmware"), column(lines[1], "\\x1b[31m"));
  EXPECT_EQ(column(lines[0], "Firmware"), column(lines[2], "1.2.0"));
}

TEST(StatusLines, QuotedTextIsShownEscaped) {
  const Json statuses = Json::array({Json{{"name", "LLDP"},
                                          {"works", false},
                                          {"summary", "capture stopped: eth0\x1b[2J"},
                                          {"advice", "Run \xE2\x80\xAE" "as root"}},
                                     Json{{"name", "Presence"}, {"works", true}, {"summary", "Listening"}, {"advice", ""}}});
  // Empty advice gives no "What to do" line, and summary and advice are indented two spaces under
  // their name line.
  EXPECT_EQ(status_lines(statuses), (std::vector<std::string>{
                                        "LLDP: does not work",
                                        "  capture stopped: eth0\\x1b[2J",
                                        "  What to do: Run \\u202eas root",
                                        "Presence: works",
                                        "  Listening",
                                    }));
}

TEST(UpdateReport, HumanLinesShowNetworkTextEscaped) {
  struct Case {
    const char* event;
    Json payload;
    std::string line;
  };
  // A progress of 50 out of 100 shows as "50%". Each outcome word becomes a phrase, and the counts
  // are joined by a middle dot (U+00B7), with "not started" counted from the array's length.
  const Case cases[] = {
      {.event = "board-update-progress",
       .payload = {{"ip", "198.51.100.10"}, {"state", "updating\x1b]52;c;AAAA\x07"}, {"progress", 50}, {"total", 100}},
       .line = "198.51.100.10: updating\\x1b]52;c;AAAA\\x07 50%"},
      {.event = "board-update-result",
       .payload = {{"ip", "198.51.100.10"}, {"outcome", "updated"}, {"firmware_version", "1.3\xC2\x9B" "0"}},
       .line = "198.51.100.10: updated to 1.3\\u009b0"},
      {.event = "board-update-result",
       .payload = {{"ip", "198.51.100.10"}, {"outcome", "unchanged"}, {"firmware_version", "1.2.0"}},
       .line = "198.51.100.10: not updated, still on 1.2.0"},
      // It did take the new version: "still on" would say otherwise.
      {.event = "board-update-result",
       .payload = {{"ip", "198.51.100.10"}, {"outcome", "no-data"}, {"firmware_version", "1.3.0"}},
       .line = "198.51.100.10: no data after update, on 1.3.0"},
      {.event = "update-sequence-finished",
       .payload = {{"updated", 1}, {"stopped_at", "198.51.100.11"}, {"outcome", "not-back"},
                   {"not_started", Json::array({"198.51.100.12"})}},
       .line = "1 updated \xC2\xB7 stopped at 198.51.100.11: did not come back \xC2\xB7 1 not started"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateReport::human_line(c.event, c.payload), c.line) << c.event;
}

TEST(RolloutEndLines, EachFailedBoardThenTheCountsThatAreNotZero) {
  struct Case {
    const char* what;
    Json end;
    std::vector<std::string> lines;
  };
  // A counts line leaves out counts that are zero, except updated: "0 updated" still appears,
  // while an all-updated end shows no failed or not-started count.
  const Case cases[] = {
      {.what = "all updated",
       .end = {{"updated", 3}, {"failed", Json::array()}, {"not_started", Json::array()}, {"cancelled", false}},
       .lines = {"3 updated"}},
      {.what = "nothing updated still says so",
       .end = {{"updated", 0},
               {"failed", Json::array({Json{{"ip", "198.51.100.11"}, {"outcome", "not-back"}}})},
               {"not_started", Json::array()}},
       .lines = {"198.51.100.11: did not come back", "0 updated \u00b7 1 failed"}},
      {.what = "stopped by its failures",
       .end = {{"updated", 10},
               {"failed", Json::array({Json{{"ip", "198.51.100.11"}, {"outcome", "no-data"}},
                                       Json{{"ip", "198.51.100.12"}, {"outcome", "not-listed"}},
                                       Json{{"ip", "198.51.100.13\x1b[2J"}, {"outcome", "start-failed"}}})},
               {"not_started", Json::array({"198.51.100.20", "198.51.100.21"})}},
       .lines = {"198.51.100.11: no data after update", "198.51.100.12: left the list",
                 "198.51.100.13\\x1b[2J: could not start", "10 updated \u00b7 3 failed \u00b7 2 not started"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rollout_end_lines(c.end), c.lines) << c.what;
}

UpdateAttempt attempt(std::string name, std::optional<std::string> to_version) {
  // At 1'800'000'000 Unix seconds in UTC the line shows "2027-01-15 08:00", and 61.5 seconds shows
  // as 62.
  return UpdateAttempt{.time_unix = 1'800'000'000,
                       .id = "b-1",
                       .ip = "198.51.100.10",
                       .name = std::move(name),
                       .from_version = "1.2.0",
                       .to_version = std::move(to_version),
                       .outcome = "not-back",
                       .seconds = 61.5,
                       .rollout = std::nullopt};
}

TEST(HistoryLines, NetworkTextIsShownEscapedAndColumnsStayAligned) {
  // Sets the process time zone so that formatting the fixed timestamp gives the same text on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto lines = history_lines({attempt("\x1b]0;owned\x07", "1.3.0"), attempt("", std::nullopt)});
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_FALSE(has_terminal_control(line)) << line;
  // Versions are joined by an arrow (U+2192), and a missing to_version shows as an em dash
  // (U+2014).
  EXPECT_EQ(lines[1], "2027-01-15 08:00  \\x1b]0;owned\\x07  198.51.100.10  1.2.0 \u2192 1.3.0  did not come back  62");
  // A missing name or version is a dash, and the columns still line up.
  auto column = [](const std::string& line) {
    const std::string before = line.substr(0, line.find("198.51.100.10"));
    return std::count_if(before.begin(), before.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  EXPECT_EQ(column(lines[2]), column(lines[1]));
  EXPECT_NE(lines[2].find("1.2.0 \u2192 \u2014"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace dovra::cli
