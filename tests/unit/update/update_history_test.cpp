/*
 * Checks the history of update attempts, which is appended to and read newest first, filtered by
 * board id and capped by a count. Reads must go on across a single rotated ".1" file once the size
 * limit is reached. Damaged lines must be skipped and counted, and a file that cannot be written
 * must be reported to stderr once. Each test works in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "update/update_history.hpp"

namespace dovra {
namespace {

// Only time, board id and outcome vary, so tests tell entries apart by their times.
UpdateAttempt attempt(std::int64_t time, std::string id, std::string outcome) {
  return UpdateAttempt{.time_unix = time,
                       .id = std::move(id),
                       .ip = "198.51.100.10",
                       .name = "rack-3-a",
                       .from_version = "1.2.0",
                       .to_version = "1.3.0",
                       .outcome = std::move(outcome),
                       .seconds = 42.5,
                       .rollout = 1765000000};
}

std::vector<std::int64_t> times(const UpdateHistoryPage& page) {
  std::vector<std::int64_t> out;
  for (const UpdateAttempt& a : page.entries) out.push_back(a.time_unix);
  return out;
}

TEST(UpdateHistory, ReadsNewestFirstByBoardAndWithinTheLimit) {
  test::TempDir dir;
  UpdateHistory history(dir.path() / kUpdateHistoryFileName);
  // Odd times go to aa and even ones to bb, so aa holds 1, 3 and 5, and a read capped at two gives
  // 5 and 3.
  for (std::int64_t t = 1; t <= 6; ++t) history.append(attempt(t, t % 2 ? "aa" : "bb", "updated"));
  // An entry with both optional fields cleared and a name holding quotes and an escape byte must
  // read back equal field for field.
  UpdateAttempt odd = attempt(7, "cc", "not-back");
  odd.to_version.reset();
  odd.rollout.reset();
  odd.name = "name \"quoted\" \x1b[31m";
  history.append(odd);

  EXPECT_EQ(times(history.read(std::nullopt, 200)), (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(times(history.read("aa", 2)), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(history.read("cc", 200).entries, std::vector<UpdateAttempt>{odd});
  EXPECT_EQ(history.read("zz", 200).entries.size(), 0u);
}

TEST(UpdateHistory, RotatesOnceAndKeepsReadingBothFiles) {
  test::TempDir dir;
  const auto path = dir.path() / kUpdateHistoryFileName;
  const std::size_t line = render_update_attempt(attempt(11, "aa", "updated")).size();
  // Times 11 to 20 all render to the same length, so the limit is exactly three lines.
  UpdateHistory history(path, 3 * line);  // three lines a file
  for (std::int64_t t = 11; t <= 20; ++t) history.append(attempt(t, "aa", "updated"));

  // 11-13, 14-16 and 17-19 went to the rotated file in turn, each replacing the one before.
  auto older = path;
  older += ".1";
  // The rotated file holds one batch of three and the live file only time 20, with no second
  // generation.
  EXPECT_EQ(test::read_file(older).size(), 3 * line);
  EXPECT_EQ(test::read_file(path).size(), line);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
  // A read spans both files, so 19, 18 and 17 from the rotated file follow 20.
  EXPECT_EQ(times(history.read(std::nullopt, 200)), (std::vector<std::int64_t>{20, 19, 18, 17}));
}

TEST(UpdateHistory, SkipsAndCountsDamagedLines) {
  test::TempDir dir;
  const auto path = dir.path() / kUpdateHistoryFileName;
  const std::string good = render_update_attempt(attempt(5, "aa", "updated"));
  // Besides the two good lines, five are damaged: not JSON, cut in half, a time given as a string,
  // negative seconds, and an array. The empty line is passed over without being counted.
  std::ofstream(path) << good << "not json\n"
                      << good.substr(0, good.size() / 2) << '\n'  // cut by a crash mid-write
                      << "\n"
                      << R"({"time_unix":"6","id":"aa","ip":"x","name":"","from_version":"","to_version":null,)"
                      << R"("outcome":"updated","seconds":1,"rollout":null})" << '\n'
                      << R"({"time_unix":7,"id":"aa","ip":"x","name":"","from_version":"","to_version":null,)"
                      << R"("outcome":"updated","seconds":-1,"rollout":null})" << '\n'
                      << "[1,2]\n"
                      << good;  // the last line without its break still counts
  UpdateHistory history(path);
  const UpdateHistoryPage page = history.read(std::nullopt, 200);
  EXPECT_EQ(times(page), (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(page.damaged, 5u);

  // Appending after a cut last line leaves the new line whole.
  std::ofstream(path, std::ios::app) << "\n";
  history.append(attempt(8, "aa", "no-data"));
  // A read capped at one gives time 8, so the appended line parsed whole.
  EXPECT_EQ(times(history.read(std::nullopt, 1)), std::vector<std::int64_t>{8});
}

TEST(UpdateHistory, AFileThatCannotBeWrittenIsReportedOnce) {
  test::TempDir dir;
  // The parent directory does not exist, so every append fails.
  UpdateHistory history(dir.path() / "missing-directory" / kUpdateHistoryFileName);
  testing::internal::CaptureStderr();
  history.append(attempt(1, "aa", "updated"));
  history.append(attempt(2, "aa", "updated"));
  const std::string said = testing::internal::GetCapturedStderr();
  // Two failed appends print exactly one line.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("cannot be written"), std::string::npos) << said;
  EXPECT_TRUE(history.read(std::nullopt, 200).entries.empty());
}

}  // namespace
}  // namespace dovra
