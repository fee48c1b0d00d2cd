#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "discovery/discovery.hpp"
#include "discovery/http_discovery.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

Board probed_at(const std::string& ip, const std::string& hostname) {
  Board b;
  b.id = "mdns-" + ip;
  b.hostname = hostname;
  b.ip = ip;
  b.board_type = "Quorvane One";
  b.enrichment_status = EnrichmentStatus::Ok;
  return b;
}

class RecordBatch : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dovra-batch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    app_ = std::make_shared<test::RecordingApp>(dir_);
    known_.init_from_app(*app_);
  }
  void TearDown() override {
    known_.flush();  // the store writes behind: its last write must not race the removal
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<test::RecordingApp> app_;
  BoardMap boards_ = new_board_map();
  KnownBoardsStore known_;
};

TEST_F(RecordBatch, OneWriteOneListAndTheSkipSetGrows) {
  std::set<std::string> skip;
  record_batch(*app_, boards_, known_,
               {probed_at("198.51.100.20", "198.51.100.20"), probed_at("198.51.100.21", "198.51.100.21")}, skip);
  EXPECT_EQ(skip, (std::set<std::string>{"198.51.100.20", "198.51.100.21"}));
  EXPECT_EQ(board_count(boards_), 2u);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].name, "boards-updated");
  EXPECT_EQ(app_->events()[0].payload.size(), 2u);
  auto remembered = known_.list();
  ASSERT_EQ(remembered.size(), 2u);
  EXPECT_EQ(remembered[0].hostname, remembered[0].ip);  // a board known only by its address
}

TEST_F(RecordBatch, ABoardTheFullMapTurnsAwayIsNotRemembered) {
  {
    std::lock_guard lock(boards_->mutex);
    for (std::size_t i = 0; i < kMaxBoards; ++i) {
      upsert_board(boards_->entries, probed_at("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256), ""));
    }
  }
  std::set<std::string> skip;
  record_batch(*app_, boards_, known_,
               {probed_at("198.51.100.20", "turned-away"), probed_at("198.18.0.5", "listed")}, skip);
  auto remembered = known_.list();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].ip, "198.18.0.5");
  EXPECT_EQ(board_count(boards_), kMaxBoards);
}

TEST_F(RecordBatch, AnEmptyBatchTouchesNothing) {
  std::set<std::string> skip;
  record_batch(*app_, boards_, known_, {}, skip);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "known_boards.json"));
  EXPECT_TRUE(skip.empty());
}

// A board that announced itself while the sweep was under way is probed by its
// address; its announced name must not give way to that address.
TEST_F(RecordBatch, AnAddressProbeKeepsTheNameAnnouncedMeanwhile) {
  Board announced;
  announced.id = "001122aabbcc";
  announced.hostname = "board-10";
  announced.ip = "198.51.100.10";
  upsert_and_remember(boards_, known_, announced);

  std::set<std::string> skip;
  record_batch(*app_, boards_, known_, {probed_at("198.51.100.10", "198.51.100.10")}, skip);

  auto listed = get_boards(boards_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].hostname, "board-10");
  EXPECT_EQ(listed[0].board_type, "Quorvane One");  // the probe's details are merged in
  EXPECT_TRUE(boards_->entries.contains("001122aabbcc"));
  auto remembered = known_.list();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].hostname, "board-10");

  // A name learned from a board's own document (not its address) still wins as usual.
  record_batch(*app_, boards_, known_, {probed_at("198.51.100.10", "studio-a")}, skip);
  EXPECT_EQ(get_boards(boards_)[0].hostname, "studio-a");
}

// With only loopback in the namespace there is no neighbour, no subnet and no board
// at the default name: the pass reports its three stages and nothing else.
TEST(HttpDiscovery, NothingToFindGivesThreeStatesAndNoList) {
  if (std::getenv("DOVRA_IN_TEST_NETNS") == nullptr) GTEST_SKIP() << "needs the private network namespace";
  for (bool sweep : {true, false}) {
    auto app = std::make_shared<test::RecordingApp>();
    test::run_on_runtime(run_http_discovery(app, new_board_map(), KnownBoardsStore(), sweep));
    std::vector<std::string> messages;
    for (const auto& e : app->events()) {
      ASSERT_EQ(e.name, "scan-state");
      EXPECT_EQ(e.payload["scanning"], true);
      messages.push_back(e.payload["message"].get<std::string>());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{std::string(kMsgCheckingKnown), "Checking quorvane.local\u2026",
                                                  std::string(kMsgCheckingNearby)}));
  }
}

}  // namespace
}  // namespace dovra
