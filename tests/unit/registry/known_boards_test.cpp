#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "registry/known_boards.hpp"
#include "runtime/paced_writer.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'700'000'000;

using test::TempDir;
using test::read_file;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A store whose data directory is <tmp>/data (not created yet) and whose clock is pinned.
struct Fixture {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "com.quorvane.dovra";
  fs::path file = dir / "known_boards.json";
  test::RecordingApp app{dir};
  std::uint64_t now = kNow;
  KnownBoardsStore store{[this] { return now; }};
  void load() { store.init_from_app(app); }
};

std::string file_with(std::initializer_list<KnownBoard> boards) {
  return render_known_boards_file(std::vector<KnownBoard>(boards));
}

TEST(KnownBoardsStore, NoFileStartsEmptySilentlyAndFirstRememberCreatesIt) {
  Fixture f;
  testing::internal::CaptureStderr();
  f.load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(f.store.list().empty());
  EXPECT_TRUE(fs::is_directory(f.dir));
  EXPECT_FALSE(fs::exists(f.file));  // loading never writes

  f.store.remember("198.51.100.10", "board-1");
  f.store.flush();
  EXPECT_EQ(read_file(f.file), file_with({{"198.51.100.10", "board-1", kNow}}));
}

TEST(KnownBoardsStore, UnreadableFileStartsEmptyAndIsReplacedOnNextChange) {
  for (const char* text : {"not json", R"({"boards":[{"ip":"198.51.100.9"}]})", "\xff\xfe"}) {
    Fixture f;
    write_file(f.file, text);
    f.load();
    EXPECT_TRUE(f.store.list().empty()) << text;
    EXPECT_EQ(read_file(f.file), text);  // left alone until the next write
    f.store.remember("198.51.100.10", "b");
    f.store.flush();
    EXPECT_EQ(read_file(f.file), file_with({{"198.51.100.10", "b", kNow}}));
  }
}

TEST(KnownBoardsStore, LoadAppliesAgeLimitAddressCheckAndLaterDuplicate) {
  Fixture f;
  write_file(f.file, file_with({
                         {"198.51.100.1", "exactly-30-days", kNow - 2'592'000},
                         {"198.51.100.2", "one-second-older", kNow - 2'592'001},
                         {"", "no-address", kNow},
                         // A planted file must not point the app at this computer or at nobody.
                         {"127.0.0.1", "loopback", kNow},
                         {"0.0.0.0", "this-network", kNow},
                         {"255.255.255.255", "broadcast", kNow},
                         {"localhost", "a-name", kNow},
                         {"198.51.100.5:8080", "a-port", kNow},
                         {"198.51.100.3", "future", kNow + 3600},
                         {"198.51.100.4", "first", kNow - 10},
                         {"198.51.100.4", "second", kNow - 20},
                     }));
  f.load();
  EXPECT_EQ(f.store.list(), (std::vector<KnownBoard>{
                                {"198.51.100.3", "future", kNow + 3600},
                                {"198.51.100.4", "second", kNow - 20},
                                {"198.51.100.1", "exactly-30-days", kNow - 2'592'000},
                            }));
}

// Only a regular file of bounded size is read: a FIFO would block start-up for good,
// and a huge file would cost its size in memory.
TEST(KnownBoardsStore, AFifoOrAnOversizedFileStartsEmptyAndIsLeftAlone) {
  {
    Fixture f;
    fs::create_directories(f.dir);
    ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0);
    f.load();  // returns: nobody ever writes into the FIFO
    EXPECT_TRUE(f.store.list().empty());
    EXPECT_TRUE(fs::is_fifo(f.file));
  }
  {
    Fixture f;
    std::string text = file_with({{"198.51.100.10", "b", kNow}});
    text.insert(text.size() - 1, std::string(1024 * 1024, ' '));  // still valid JSON, just huge
    write_file(f.file, text);
    f.load();
    EXPECT_TRUE(f.store.list().empty());
    EXPECT_EQ(fs::file_size(f.file), text.size());
  }
}

TEST(KnownBoardsStore, LoadKeepsFiftyMostRecent) {
  Fixture f;
  std::vector<KnownBoard> boards;
  for (int i = 0; i < 60; ++i) boards.push_back({"198.51.100." + std::to_string(i), "", kNow - i});
  write_file(f.file, render_known_boards_file(boards));
  f.load();
  auto listed = f.store.list();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().ip, "198.51.100.0");
  EXPECT_EQ(listed.back().ip, "198.51.100.49");
}

TEST(PruneMap, AgeThenCount) {
  KnownBoardsMap map;
  map["old"] = {"old", "", kNow - 2'592'001};
  map["edge"] = {"edge", "", kNow - 2'592'000};
  prune_map(map, kNow);
  EXPECT_FALSE(map.contains("old"));
  EXPECT_TRUE(map.contains("edge"));

  for (int i = 0; i < 50; ++i) map["n" + std::to_string(i)] = {"n" + std::to_string(i), "", kNow};
  prune_map(map, kNow);  // 51 records: the oldest goes
  EXPECT_EQ(map.size(), 50u);
  EXPECT_FALSE(map.contains("edge"));

  // Several too many (a file loaded with 53): exactly the oldest three go, wherever
  // they stand in the map.
  map.clear();
  for (int i = 0; i < 53; ++i) {
    const std::string ip = "198.51.100." + std::to_string((i * 37) % 53);
    map[ip] = {ip, "", kNow - static_cast<std::uint64_t>((i * 37) % 53)};
  }
  prune_map(map, kNow);
  EXPECT_EQ(map.size(), 50u);
  for (int oldest : {50, 51, 52}) EXPECT_FALSE(map.contains("198.51.100." + std::to_string(oldest))) << oldest;
}

TEST(KnownBoardsStore, RememberRules) {
  Fixture f;
  f.load();
  f.store.remember("", "ignored");
  f.store.remember_many({});
  f.store.flush();
  EXPECT_FALSE(fs::exists(f.file));

  f.store.remember("198.51.100.10", "board-1");
  f.now = kNow + 5;
  f.store.remember("198.51.100.10", "");  // an empty host name replaces the old one
  EXPECT_EQ(f.store.list(), (std::vector<KnownBoard>{{"198.51.100.10", "", kNow + 5}}));

  f.store.remember_many({{"198.51.100.11", "a"}, {"", "skipped"}, {"198.51.100.11", "b"}, {"198.51.100.12", "c"}});
  auto listed = f.store.list();
  ASSERT_EQ(listed.size(), 3u);
  f.store.flush();
  EXPECT_EQ(parse_known_boards_file(read_file(f.file))->boards.size(), 3u);
  for (const auto& b : listed) {
    if (b.ip == "198.51.100.11") EXPECT_EQ(b.hostname, "b");  // the later pair wins
  }
}

TEST(KnownBoardsStore, RememberKeepsFiftyMostRecent) {
  Fixture f;
  f.load();
  for (int i = 0; i < 51; ++i, ++f.now) f.store.remember("198.51.100." + std::to_string(i), "");
  auto listed = f.store.list();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.back().ip, "198.51.100.1");  // .0 was the oldest
  f.store.flush();
  EXPECT_EQ(parse_known_boards_file(read_file(f.file))->boards.size(), 50u);
}

TEST(KnownBoardsStore, UnresolvableDirectoryWorksInMemoryOnly) {
  KnownBoardsStore store;
  test::RecordingApp app{std::unexpected(std::string("no home"))};
  testing::internal::CaptureStderr();
  store.init_from_app(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Known boards: could not resolve app data dir: no home\n");
  store.remember("198.51.100.10", "board-1");
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.path(), std::nullopt);
}

TEST(KnownBoardsStore, FailedWriteIsReportedAndContentKept) {
  Fixture f;
  f.load();
  fs::create_directories(f.file);  // a directory where the file should be
  testing::internal::CaptureStderr();
  f.store.remember("198.51.100.10", "board-1");
  f.store.flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Known boards: failed to write " + f.file.string() + ": ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(f.store.list().size(), 1u);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(f.dir)) EXPECT_EQ(entry.path(), f.file);
}

TEST(KnownBoardsStore, LoadingRemovesTempFilesOfDeadWritersOnly) {
  Fixture f;
  pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  ::waitpid(child, nullptr, 0);  // a writer that is gone
  fs::path dead = f.file;
  dead += ".tmp-" + std::to_string(child) + "-0";
  fs::path live = f.file;
  live += ".tmp-" + std::to_string(::getpid()) + "-7";
  write_file(dead, "{\"boards\":[");
  write_file(live, "{\"boards\":[");
  write_file(f.dir / "unrelated.tmp-1-1", "x");
  f.load();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(f.dir / "unrelated.tmp-1-1"));
}

TEST(KnownBoardsStore, ReloadReadsWhatWasWritten) {
  Fixture f;
  f.load();
  f.store.remember_many({{"198.51.100.10", "b\xC3\xA4rd"}, {"198.51.100.11", "quote\"d"}});
  f.store.flush();
  KnownBoardsStore again([] { return kNow; });
  again.init_from_app(f.app);
  auto a = f.store.list(), b = again.list();
  auto by_ip = [](auto& v) { std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.ip < y.ip; }); };
  by_ip(a);
  by_ip(b);
  EXPECT_EQ(a, b);
}

TEST(KnownBoardsStore, BoardsRememberedBeforeLoadingAreKeptAndWritten) {
  Fixture f;
  write_file(f.file, file_with({{"198.51.100.10", "old-name", kNow - 60}, {"198.51.100.11", "kept", kNow - 60}}));
  // A board added by address while discovery had not yet read the file.
  f.store.remember("198.51.100.10", "new-name");
  f.load();
  auto listed = f.store.list();
  std::sort(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.ip < y.ip; });
  const std::vector<KnownBoard> expected = {{"198.51.100.10", "new-name", kNow}, {"198.51.100.11", "kept", kNow - 60}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(parse_known_boards_file(read_file(f.file))->boards.size(), 2u);
}

TEST(KnownBoardsStore, ConcurrentWritersLeaveOneCompleteSnapshot) {
  Fixture f;
  f.load();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) f.store.remember("198.51.100." + std::to_string(t * 25 + i), "w");
    });
  }
  for (auto& w : writers) w.join();
  f.store.flush();
  auto file = parse_known_boards_file(read_file(f.file));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->boards.size(), 50u);
  for (const auto& entry : fs::directory_iterator(f.dir)) EXPECT_EQ(entry.path(), f.file);
}

// Changes are made in memory at once and written behind: whatever the writer was
// doing, a flush leaves exactly the latest content in the file, and so does the end
// of the store's last handle, or the flush the shells call on the way out.
TEST(KnownBoardsStore, TheFileCatchesUpWithTheLatestContent) {
  Fixture f;
  f.load();
  for (int i = 0; i < 300; ++i, ++f.now) f.store.remember("198.51.100." + std::to_string(i % 60), "n" + std::to_string(i));
  f.store.flush();
  EXPECT_EQ(read_file(f.file), render_known_boards_file(f.store.list()));
  EXPECT_EQ(f.store.list().front(), (KnownBoard{"198.51.100.59", "n299", f.now - 1}));

  Fixture dropped;
  dropped.load();
  {
    KnownBoardsStore copy = dropped.store;
    dropped.store = KnownBoardsStore();
    copy.remember("198.51.100.7", "last-words");
  }  // the last handle goes: the pending change is written first
  EXPECT_EQ(read_file(dropped.file), file_with({{"198.51.100.7", "last-words", kNow}}));

  Fixture a, b;
  a.load();
  b.load();
  a.store.remember("198.51.100.1", "a");
  b.store.remember_many({{"198.51.100.2", "b"}, {"198.51.100.3", "c"}});
  flush_paced_writers();
  EXPECT_EQ(read_file(a.file), render_known_boards_file(a.store.list()));
  EXPECT_EQ(read_file(b.file), render_known_boards_file(b.store.list()));
}

// Every answer of a large fleet is a change: writes are at least a second apart, the
// changes between them go out together, and a flush writes them.
TEST(KnownBoardsStore, ChangesSoonAfterAWriteAreGatheredAndFlushWritesAtOnce) {
  Fixture f;
  f.load();
  f.store.remember("198.51.100.1", "first");
  f.store.flush();
  const auto written_at = std::chrono::steady_clock::now();
  const auto first_file = read_file(f.file);
  for (int i = 2; i < 40; ++i) f.store.remember("198.51.100." + std::to_string(i), "later");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (std::chrono::steady_clock::now() - written_at < std::chrono::milliseconds(900)) {
    EXPECT_EQ(read_file(f.file), first_file) << "written again within a second";
  }
  f.store.flush();
  EXPECT_EQ(read_file(f.file), render_known_boards_file(f.store.list()));

  // Without a flush the gathered changes still reach the file.
  f.store.remember("198.51.100.99", "unflushed");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file(f.file).find("unflushed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(read_file(f.file).find("unflushed"), std::string::npos);
}

// A writer killed at a random moment must never leave a damaged file behind:
// the previous complete file (or the new one) is what the next start reads.
TEST(KnownBoardsStore, SurvivesWriterKilledMidWrite) {
  Fixture f;
  std::vector<KnownBoard> full;
  for (int i = 0; i < 50; ++i) full.push_back({"198.51.100." + std::to_string(i), "a-long-enough-host-name-" + std::to_string(i), kNow});
  write_file(f.file, render_known_boards_file(full));

  std::mt19937 rng(12345);
  for (int round = 0; round < 100; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KnownBoardsStore writer([] { return kNow; });
      writer.init_from_app(f.app);
      for (unsigned i = 0;; ++i) writer.remember("198.51.100." + std::to_string(i % 50), "rewritten-" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    KnownBoardsStore reader([] { return kNow; });
    reader.init_from_app(f.app);
    ASSERT_EQ(reader.list().size(), 50u) << "round " << round << ": file unreadable after kill";
  }
}

}  // namespace
}  // namespace dovra
