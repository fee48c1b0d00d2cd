/*
 * Tests reading and writing the table sort setting in a JSON settings file. A missing, damaged or
 * oversized file reads as the default TableSort. Writing creates the folder and replaces only the
 * "table_sort" key, keeping the file's other keys. Each test works in its own temporary folder,
 * which is emptied before and after.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The name holds the process id and the running test's name, so separate runs and separate tests
  // never share a folder. current_test_info() is only set inside a test, so a TempDir is only
  // built in a test body.
  fs::path path = fs::temp_directory_path() / ("dovra-settings-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an earlier run left behind, so the first read in a test really finds no folder.
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
  // Only the file lies below path. path itself is not created here, so the first write_table_sort
  // must make the folder.
  fs::path file() const { return path / kSettingsFileName; }
};

void write(const fs::path& path, const std::string& text) {
  // Makes the folder so a test can plant a file before the code under test has ever written one.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TableSortSetting, WrittenSortsReadBackAndKeepOtherSettings) {
  TempDir dir;
  EXPECT_EQ(read_table_sort(dir.file()), TableSort{});  // no folder, no file: the default

  // The last sort written has a null column, which is what the file is checked against below.
  for (const auto& sort : {TableSort{"uptime", true}, TableSort{"name", false}, TableSort{std::nullopt, true}}) {
    ASSERT_TRUE(write_table_sort(dir.file(), sort));  // the folder is made on the first write
    EXPECT_EQ(read_table_sort(dir.file()), sort) << to_json(sort).dump();
  }
  // Compared as parsed JSON, so key order and spacing in the written file do not matter.
  EXPECT_EQ(Json::parse(read(dir.file())), Json::parse(R"({"table_sort":{"column":null,"descending":true}})"));

  // A key the sort code knows nothing of must survive a write of the sort.
  write(dir.file(), R"({"window":{"width":900},"table_sort":{"column":"ip","descending":false}})");
  ASSERT_TRUE(write_table_sort(dir.file(), {"firmware", true}));
  EXPECT_EQ(Json::parse(read(dir.file())),
            Json::parse(R"({"window":{"width":900},"table_sort":{"column":"firmware","descending":true}})"));
  // Written whole and renamed: nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(TableSortSetting, EveryColumnOfTheTableAndNoOther) {
  for (const char* column : {"name", "type", "firmware", "ip", "data", "uptime"}) EXPECT_TRUE(is_table_column(column));
  for (const char* column : {"", "Name", "ip ", "board_type", "id", "update"}) EXPECT_FALSE(is_table_column(column));
}

TEST(TableSortSetting, DamagedFileMeansTheDefault) {
  struct Case { const char* what; std::string text; };
  const std::string valid_sort = R"("table_sort":{"column":"type","descending":true})";
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "{\"table_sort\":{\"column\":\"type\""},
      {"not an object", "[1,2]"},
      {"sort not an object", R"({"table_sort":"type"})"},
      {"unknown column", R"({"table_sort":{"column":"speed","descending":false}})"},
      {"column a number", R"({"table_sort":{"column":3,"descending":false}})"},
      {"descending missing", R"({"table_sort":{"column":"type"}})"},
      {"descending a string", R"({"table_sort":{"column":"type","descending":"yes"}})"},
      {"longer than the limit", "{" + valid_sort + ",\"pad\":\"" + std::string(kSettingsMaxBytes, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.file(), c.text);
    EXPECT_EQ(read_table_sort(dir.file()), TableSort{}) << c.what;
  }
  // Just within the limit is read.
  TempDir dir;
  const std::string head = "{" + valid_sort + ",\"pad\":\"";
  // The total is exactly kSettingsMaxBytes bytes: the head, kSettingsMaxBytes - head.size() - 2
  // padding bytes, and the two closing characters. The damaged case above pads with the full
  // kSettingsMaxBytes and so goes over the limit.
  write(dir.file(), head + std::string(kSettingsMaxBytes - head.size() - 2, 'x') + "\"}");
  EXPECT_EQ(read_table_sort(dir.file()), (TableSort{"type", true}));

  // A folder where the file should be: read as the default, and writing fails with a reason.
  fs::remove(dir.file());
  // The folder is given content, so it is neither a readable file nor an empty folder that could
  // be replaced.
  fs::create_directories(dir.file() / "inside");
  EXPECT_EQ(read_table_sort(dir.file()), TableSort{});
  auto written = write_table_sort(dir.file(), {"ip", false});
  ASSERT_FALSE(written);
  // The reason names the path and then gives the system's message after ": ".
  EXPECT_TRUE(written.error().starts_with("Could not write " + dir.file().string() + ": ")) << written.error();
}

}  // namespace
}  // namespace dovra
