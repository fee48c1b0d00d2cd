/*
 * Checks how boards turn into export files. It covers CSV cells guarded against spreadsheet
 * formulas and quoted where CSV needs it, the CSV and JSON layouts, which rows an export holds and
 * in what order, format and file names, and writing the file. The update-history CSV is checked
 * against the same cell guards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/board_export.hpp"

namespace dovra {
namespace {

TEST(BoardExport, CsvCellsCannotBecomeFormulasAndAreQuotedWhenNeeded) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A cell that starts with =, +, -, @, tab or carriage return gets a leading apostrophe. A cell
  // holding a comma, quote, line feed or carriage return is wrapped in quotes with inner quotes
  // doubled. Both rules can apply together, as "\r=1" shows, and an = further in is left alone.
  const Case cases[] = {
      {"stage-left", "stage-left"},
      {"", ""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"mid=dle", "mid=dle"},
      {"b\xE4rd", "b\xEF\xBF\xBDrd"},  // invalid UTF-8 is repaired
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
}

// Builds a board with a fixed type and firmware, so each test sets only the fields it compares.
Board board(std::string id, std::string hostname, std::string ip) {
  Board b;
  b.id = std::move(id);
  b.hostname = std::move(hostname);
  b.ip = std::move(ip);
  b.board_type = "Quorvane One";
  b.firmware_version = "1.2.0";
  return b;
}

// Rows end in CRLF and tags are joined by spaces. Empty fields give empty cells, and an empty list
// still gives the header line.
TEST(BoardExport, CsvHasAHeaderAndOneRowPerBoard) {
  Board hostile = board("020000000010", "=cmd|' /C calc'!A0", "198.51.100.10");
  hostile.uptime = "2 days";
  hostile.update_label = "Update to 1.3.0";
  Board plain = board("mdns-198.51.100.11", "", "198.51.100.11");
  const ExportRow rows[] = {
      {.board = hostile, .label = "=rack 3", .tags = {"rack-3", "floor_2"}, .note = "fan, replaced\n\"twice\""},
      {.board = plain},
  };
  EXPECT_EQ(boards_csv({rows[0], rows[1]}),
            "Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update,Label,Tags,Note\r\n"
            "'=cmd|' /C calc'!A0,Quorvane One,1.2.0,198.51.100.10,020000000010,2 days,Update to 1.3.0,"
            "'=rack 3,rack-3 floor_2,\"fan, replaced\n\"\"twice\"\"\"\r\n"
            ",Quorvane One,1.2.0,198.51.100.11,mdns-198.51.100.11,,,,,\r\n");
  EXPECT_EQ(boards_csv({}), "Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update,Label,Tags,Note\r\n");
}

// Each exported object is the page's to_json form plus label, tags and note. Text from the board
// is kept exactly as it came, markup and newline included.
TEST(BoardExport, JsonIsTheListThePageGetsWithTheUsersFields) {
  Board b = board("a", "<img src=x onerror=alert(1)>\"\n", "198.51.100.10");
  const std::string text = boards_export_json({{.board = b, .label = "L", .tags = {"t"}, .note = "n"}});
  const Json parsed = Json::parse(text);
  ASSERT_EQ(parsed.size(), 1u);
  Json expected = to_json(b);
  expected["label"] = "L";
  expected["tags"] = Json::array({"t"});
  expected["note"] = "n";
  EXPECT_EQ(parsed[0], expected);
  EXPECT_EQ(parsed[0]["hostname"], "<img src=x onerror=alert(1)>\"\n");
}

// Rows follow the ids asked for. A repeated id appears once, an id that matches nothing is
// skipped, and an id known only to the inventory gives a row built from its stored entry. A live
// board takes its label from the inventory. An empty id list gives no rows, and leaving the list
// out gives three here.
TEST(BoardExport, RowsShownInTheirOrderEachOnceMissingBoardsFromTheInventory) {
  const std::vector<Board> all = {board("a", "alpha", "198.51.100.1"), board("b", "bravo", "198.51.100.2"),
                                  board("c", "charlie", "198.51.100.3")};
  const std::vector<InventoryView> inventory = {
      {.entry = {.id = "a", .hostname = "alpha", .label = "first"}, .listed = true},
      {.entry = {.id = "m", .ip = "198.51.100.9", .hostname = "mike", .firmware_version = "0.9", .tags = {"gone"}}},
  };
  std::vector<std::string> shown;
  for (const ExportRow& row : export_rows(all, inventory, {"c", "gone", "m", "a", "c"})) {
    shown.push_back(row.board.hostname + "/" + row.board.ip + "/" + row.label + "/" +
                    (row.tags.empty() ? "" : row.tags[0]));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"charlie/198.51.100.3//", "mike/198.51.100.9//gone", "alpha/198.51.100.1/first/"}));
  EXPECT_TRUE(export_rows(all, inventory, {}).empty());
  EXPECT_EQ(export_rows(all, inventory).size(), 3u);
}

// Format names are matched case-sensitively; anything else gives nullopt.
TEST(BoardExport, FormatsAndFileNames) {
  EXPECT_EQ(parse_export_format("csv"), ExportFormat::csv);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::json);
  EXPECT_EQ(parse_export_format("CSV"), std::nullopt);
  EXPECT_EQ(parse_export_format("xlsx"), std::nullopt);
  EXPECT_EQ(export_file_name(ExportFormat::csv), "quorvane-boards.csv");
  EXPECT_EQ(export_file_name(ExportFormat::json), "quorvane-boards.json");
}

TEST(BoardExport, WritingReplacesTheFileOrNamesItInTheError) {
  // The folder is named after the process id, so parallel test runs do not share it.
  const auto dir = std::filesystem::temp_directory_path() / ("dovra-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "boards.csv";
  // The old content is longer than the new, which shows the file is replaced, not overwritten from
  // its start.
  std::ofstream(file) << "an older and longer content";
  ASSERT_TRUE(write_export_file(file, "new"));
  std::ifstream in(file);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), "new");

  // A file whose folder does not exist fails with a message naming the path and giving the
  // system's reason.
  const auto missing = dir / "no-such-dir" / "boards.csv";
  EXPECT_EQ(write_export_file(missing, "x"),
            (std::expected<void, std::string>(std::unexpected("Could not write " + missing.string() +
                                                              ": No such file or directory"))));
  std::filesystem::remove_all(dir);
}

// Host names and versions come from boards: a spreadsheet must never take one for a formula.
TEST(UpdateHistoryCsv, GuardsAndQuotesWhatBoardsNamed) {
  // Times print as UTC with a trailing Z, and seconds with one decimal, so 0.25 shows as 0.2. A
  // missing target version or rollout gives an empty cell. Names and versions get the same
  // apostrophe and quote guards as board cells.
  const std::vector<UpdateAttempt> attempts = {
      {.time_unix = 1740830400, .id = "r2", .ip = "198.51.100.32", .name = "rack-3-a", .from_version = "1.4.2",
       .to_version = "1.5.0", .outcome = "not-back", .seconds = 312, .rollout = 1740830000},
      {.time_unix = 1740657300, .id = "r4", .ip = "198.51.100.34", .name = "=HYPERLINK(\"x\")",
       .from_version = "-1.0", .to_version = std::nullopt, .outcome = "start-failed", .seconds = 0.25},
      {.time_unix = 1740570900, .id = "r2", .ip = "198.51.100.32", .name = "@rack\nb", .from_version = "1.3.0",
       .to_version = "+2, \"beta\"", .outcome = "unchanged", .seconds = 7200},
      {.time_unix = 1740570900, .id = "r5", .ip = "198.51.100.35", .name = "-cmd|' /C calc'!A0",
       .from_version = "\t1.0", .to_version = "\r2.0", .outcome = "updated", .seconds = 61.5},
  };
  EXPECT_EQ(update_history_csv(attempts),
            "Time,Board Name,Board IP,Board ID,From,To,Outcome,Seconds,Rollout\r\n"
            "2025-03-01T12:00:00Z,rack-3-a,198.51.100.32,r2,1.4.2,1.5.0,not-back,312.0,2025-03-01T11:53:20Z\r\n"
            "2025-02-27T11:55:00Z,\"'=HYPERLINK(\"\"x\"\")\",198.51.100.34,r4,'-1.0,,start-failed,0.2,\r\n"
            "2025-02-26T11:55:00Z,\"'@rack\nb\",198.51.100.32,r2,1.3.0,\"'+2, \"\"beta\"\"\",unchanged,7200.0,\r\n"
            "2025-02-26T11:55:00Z,'-cmd|' /C calc'!A0,198.51.100.35,r5,'\t1.0,\"'\r2.0\",updated,61.5,\r\n");
}

}  // namespace
}  // namespace dovra
