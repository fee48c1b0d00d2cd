/*
 * Checks parse_options against two tables: each valid command line must give options that match
 * the expected ones field by field, and each invalid one must fail with exactly its one-line
 * message. A second part reads the manual page at DOVRA_CLI_MANUAL_PAGE and flattens its roff
 * SYNOPSIS section into plain lines. Those lines must equal the lines of kUsage, each cut from
 * "dovra-cli" onward, so --help and the manual page cannot drift apart.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/cli/options.hpp"

namespace dovra::cli {
namespace {

// Fields a case does not name keep CliOptions' default member values. So `watch` with no --seconds
// expects the parser to leave seconds at that default, while `list`, `status` and `update` expect
// their own numbers (10, 5, kUpdateFindSeconds) filled in.
TEST(ParseOptions, ValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    CliOptions options;
  };
  // Options may stand before, between or after addresses: the `update` case with --one-at-a-time
  // between two addresses expects both addresses kept in the order given.
  const Case cases[] = {
      {.args = {"watch"}, .options = {.mode = "watch"}},
      {.args = {"watch", "--seconds", "30"}, .options = {.mode = "watch", .seconds = 30}},
      {.args = {"list"}, .options = {.mode = "list", .seconds = 10}},
      {.args = {"list", "--csv", "--seconds", "0"}, .options = {.mode = "list", .seconds = 0, .csv_output = true}},
      {.args = {"add", "board-7.local", "--json"},
       .options = {.mode = "add", .address = "board-7.local", .json_output = true}},
      {.args = {"status"}, .options = {.mode = "status", .seconds = 5}},
      {.args = {"update", "198.51.100.10", "--one-at-a-time", "board-7.local"},
       .options = {.mode = "update",
                   .seconds = kUpdateFindSeconds,
                   .addresses = {"198.51.100.10", "board-7.local"},
                   .one_at_a_time = true}},
      {.args = {"update", "--at-once", "32", "198.51.100.10"},
       .options = {.mode = "update", .seconds = kUpdateFindSeconds, .addresses = {"198.51.100.10"}, .at_once = 32}},
      {.args = {"update", "--max-failures", "2", "--require-data", "198.51.100.10"},
       .options = {.mode = "update",
                   .seconds = kUpdateFindSeconds,
                   .addresses = {"198.51.100.10"},
                   .max_failures = 2,
                   .require_data = true}},
      {.args = {"history"}, .options = {.mode = "history"}},
      {.args = {"history", "--csv", "198.51.100.10"},
       .options = {.mode = "history", .address = "198.51.100.10", .csv_output = true}},
  };
  // Only the fields listed below are compared, so a new CliOptions field needs a line here and a
  // value in the cases that set it.
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.args);
    // ASSERT, not EXPECT: reading parsed-> after a failed parse would use a value that is not
    // there, so the test returns at the first case that fails, showing its command and error.
    ASSERT_TRUE(parsed) << c.args[0] << ": " << parsed.error();
    EXPECT_EQ(parsed->mode, c.options.mode);
    // The argument count is printed to tell apart failing cases that share a mode, such as the two
    // `list` lines.
    EXPECT_EQ(parsed->seconds, c.options.seconds) << c.args.size();
    EXPECT_EQ(parsed->address, c.options.address);
    EXPECT_EQ(parsed->addresses, c.options.addresses);
    EXPECT_EQ(parsed->one_at_a_time, c.options.one_at_a_time);
    EXPECT_EQ(parsed->json_output, c.options.json_output);
    EXPECT_EQ(parsed->csv_output, c.options.csv_output);
    EXPECT_EQ(parsed->at_once, c.options.at_once);
    EXPECT_EQ(parsed->max_failures, c.options.max_failures);
    EXPECT_EQ(parsed->require_data, c.options.require_data);
  }
}

// Each wrong command line says what is wrong, in one line.
TEST(ParseOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A missing value ("--seconds needs a number") and a malformed one ("…not 5s") give different
  // messages, and "-1" after --seconds is taken as its value, not as an unknown option. Checks
  // that depend on another option, such as --require-data needing --at-once or --max-failures,
  // have their own wording.
  const Case cases[] = {
      {.args = {}, .error = "no command given"},
      {.args = {"scan"}, .error = "unknown command: scan"},
      {.args = {"list", "--verbose"}, .error = "unknown option: --verbose"},
      {.args = {"list", "--seconds"}, .error = "--seconds needs a number"},
      {.args = {"list", "--seconds", "-1"}, .error = "--seconds needs a whole number, not -1"},
      {.args = {"list", "--seconds", "5s"}, .error = "--seconds needs a whole number, not 5s"},
      {.args = {"list", "--json", "--csv"}, .error = "--json and --csv exclude each other"},
      {.args = {"list", "198.51.100.10"}, .error = "`list` takes no address: 198.51.100.10"},
      {.args = {"watch", "--json"}, .error = "`watch` takes no --json"},
      {.args = {"status", "--csv"}, .error = "`status` takes no --csv"},
      {.args = {"add"}, .error = "`add` needs an address"},
      {.args = {"add", "a", "b"}, .error = "`add` takes one address, not also b"},
      {.args = {"add", "a", "--seconds", "3"}, .error = "`add` takes no --seconds"},
      {.args = {"update"}, .error = "`update` needs at least one address"},
      {.args = {"list", "--one-at-a-time"}, .error = "`list` takes no --one-at-a-time"},
      {.args = {"update", "--at-once", "0", "a"}, .error = "--at-once needs a whole number from 1 to 32, not 0"},
      {.args = {"update", "--at-once", "33", "a"}, .error = "--at-once needs a whole number from 1 to 32, not 33"},
      {.args = {"update", "--at-once", "four", "a"}, .error = "--at-once needs a whole number from 1 to 32, not four"},
      {.args = {"update", "a", "--at-once"}, .error = "--at-once needs a whole number from 1 to 32"},
      {.args = {"update", "--max-failures", "0", "a"},
       .error = "--max-failures needs a whole number of at least 1, not 0"},
      {.args = {"update", "--max-failures", "1.5", "a"},
       .error = "--max-failures needs a whole number of at least 1, not 1.5"},
      {.args = {"update", "--one-at-a-time", "--at-once", "2", "a"},
       .error = "--one-at-a-time and --at-once exclude each other"},
      {.args = {"update", "--one-at-a-time", "--max-failures", "2", "a"},
       .error = "--one-at-a-time stops at the first failure: it takes no --max-failures"},
      {.args = {"update", "--require-data", "a"}, .error = "--require-data needs --at-once or --max-failures"},
      {.args = {"list", "--at-once", "2"}, .error = "`list` takes no --at-once"},
      {.args = {"history", "a", "b"}, .error = "`history` takes one address, not also b"},
      {.args = {"history", "--seconds", "3"}, .error = "`history` takes no --seconds"},
      {.args = {"history", "--json", "--csv"}, .error = "--json and --csv exclude each other"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.args);
    // Stops the test if a bad line parses, since parsed.error() would then have no error to
    // return.
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace dovra::cli

namespace dovra::cli {
namespace {

// The words of one roff request line; a quoted argument is one word.
std::vector<std::string> roff_arguments(const std::string& line) {
  std::vector<std::string> words;
  // std::quoted reads `"dovra-cli list"` as one word without its quotes; unquoted words split on
  // whitespace, and std::ws skips leading blanks first.
  std::istringstream in(line);
  in >> std::ws;
  std::string word;
  while (in >> std::quoted(word)) words.push_back(word);
  return words;
}

// The manual page's synopsis as plain lines: .B and .I join their words with spaces,
// .RB, .IR and .BR join them without, .br ends a line.
std::vector<std::string> manual_synopsis(const std::string& page) {
  std::istringstream in(page);
  // Starts with one empty line so the first synopsis text has a line to append to; text before any
  // .br lands there.
  std::vector<std::string> lines{""};
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH")) {
      // Every .SH switches sections, and only the exact ".SH SYNOPSIS" turns collecting on, so the
      // next heading ends it.
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    if (line == ".br") {
      lines.emplace_back();
      continue;
    }
    // The first word is taken as the macro even on a plain text line, which is then treated as
    // neither .B nor .I and joined without spaces.
    auto words = roff_arguments(line);
    if (words.empty()) continue;
    const std::string macro = words.front();
    words.erase(words.begin());
    std::string text;
    // Alternating-font macros join their words without spaces: `.RB [ \-\-csv ]` becomes
    // "[--csv]", while `.B dovra-cli list` keeps "dovra-cli list".
    for (const std::string& word : words) text += (macro == ".B" || macro == ".I") && !text.empty() ? " " + word : word;
    // roff writes a literal hyphen as "\-"; turning each one back into "-" lets options compare
    // equal to the --help text.
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    // Request lines up to the next .br are joined with one space to form a single synopsis line.
    lines.back() += (lines.back().empty() ? "" : " ") + text;
  }
  return lines;
}

// The manual page's synopsis is what --help prints.
TEST(Usage, MatchesTheManualPage) {
  std::ifstream file(DOVRA_CLI_MANUAL_PAGE);
  ASSERT_TRUE(file) << DOVRA_CLI_MANUAL_PAGE;
  const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> usage;
  std::istringstream in(kUsage);
  for (std::string line; std::getline(in, line);) {
    // The text before "dovra-cli" on each usage line is dropped, so only the command forms are
    // compared with the page.
    const auto begins = line.find("dovra-cli");
    usage.push_back(line.substr(begins));
  }
  EXPECT_EQ(manual_synopsis(page), usage);
}

}  // namespace
}  // namespace dovra::cli
