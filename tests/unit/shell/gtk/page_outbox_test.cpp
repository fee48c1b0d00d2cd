#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/page_outbox.hpp"

namespace dovra::shell {
namespace {

// Records what a drain hands to the page, as the names the deliveries carry.
struct Page {
  PageOutbox outbox;
  std::vector<std::string> seen;
  std::atomic<int> drains_scheduled = 0;  // lists are posted from several threads

  void event(std::string name) {
    if (outbox.post_event([this, name] { seen.push_back(name); })) ++drains_scheduled;
  }
  void answer(std::string name) {
    if (outbox.post_answer([this, name] { seen.push_back(name); })) ++drains_scheduled;
  }
  void list(std::uint64_t sequence) {
    if (outbox.post_board_list(sequence, [this, sequence] { seen.push_back("list " + std::to_string(sequence)); })) {
      ++drains_scheduled;
    }
  }
  std::vector<std::string> drain() {
    seen.clear();
    for (auto& delivery : outbox.take_all()) delivery();
    return seen;
  }
};

using Names = std::vector<std::string>;

TEST(PageOutbox, OtherEventsKeepTheirOrderAndAWaitingListGivesWayInItsPlace) {
  Page page;
  page.event("scan-state a");
  page.list(1);
  page.event("scan-state b");
  page.list(2);
  page.list(3);
  page.event("update-progress");
  EXPECT_EQ(page.drain(), (Names{"scan-state a", "list 3", "scan-state b", "update-progress"}));
  EXPECT_EQ(page.drains_scheduled, 1);

  // Once handed over, the next list waits anew, after what came before it.
  page.event("scan-state c");
  page.list(4);
  EXPECT_EQ(page.drain(), (Names{"scan-state c", "list 4"}));
  EXPECT_EQ(page.drains_scheduled, 2);
  EXPECT_EQ(page.drain(), Names{});
}

TEST(PageOutbox, AnOlderListNeverFollowsANewerOne) {
  Page page;
  page.list(5);
  page.list(4);  // taken earlier, posted later: dropped while 5 waits
  EXPECT_EQ(page.drain(), (Names{"list 5"}));
  page.list(5);  // and after 5 was handed over
  page.list(3);
  EXPECT_EQ(page.drain(), Names{});
  EXPECT_EQ(page.drains_scheduled, 1);  // nothing to hand over, no drain
  page.list(6);
  EXPECT_EQ(page.drain(), (Names{"list 6"}));
}

TEST(PageOutbox, ListsFromManyThreadsEndWithTheNewest) {
  Page page;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&page, t] {
      for (std::uint64_t n = 1; n <= 500; ++n) page.list(n * 4 + t);
    });
  }
  for (auto& poster : posters) poster.join();
  // Only the highest posted (500 * 4 + 3) waits, whatever the interleaving.
  EXPECT_EQ(page.drain(), (Names{"list 2003"}));
  page.list(2003);  // not newer than what the page has: dropped
  EXPECT_EQ(page.drain(), Names{});
  page.list(2004);
  EXPECT_EQ(page.drain(), (Names{"list 2004"}));
}

TEST(PageOutbox, PastTheBoundTheOldestEventsGoWhileAnswersAndTheNewestListStay) {
  constexpr std::size_t kOver = 10;
  Page page;
  page.answer("answer 1");
  page.event("event 0");
  page.list(1);
  for (std::size_t n = 1; n < PageOutbox::kEventLimit + kOver; ++n) {
    page.event("event " + std::to_string(n));
    if (n == 500) page.answer("answer 2");
  }
  page.list(2);  // replaces list 1 where it stands, after the drops before it
  page.answer("answer 3");

  Names expected{"answer 1", "list 2"};
  for (std::size_t n = kOver; n < PageOutbox::kEventLimit + kOver; ++n) {
    expected.push_back("event " + std::to_string(n));
    if (n == 500) expected.push_back("answer 2");
  }
  expected.push_back("answer 3");
  EXPECT_EQ(page.drain(), expected);
  EXPECT_EQ(page.outbox.take_dropped_count(), kOver);
  EXPECT_EQ(page.outbox.take_dropped_count(), 0u);
  EXPECT_EQ(page.drains_scheduled, 1);

  // A drain makes room for a whole bound again; answers alone are never dropped.
  for (std::size_t n = 0; n < PageOutbox::kEventLimit; ++n) page.event("again");
  for (std::size_t n = 0; n < 2 * PageOutbox::kEventLimit; ++n) page.answer("answer");
  const Names drained = page.drain();
  EXPECT_EQ(drained.size(), 3 * PageOutbox::kEventLimit);
  EXPECT_EQ(page.outbox.take_dropped_count(), 0u);
}

TEST(ScanStateRepeats, ARepeatWithinASecondToTheSamePageIsLeftOut) {
  using namespace std::chrono_literals;
  const std::string idle = R"({"scanning":false})";
  const std::string busy = R"({"scanning":true,"message":"Refreshing boards…"})";
  struct Report {
    std::uint64_t page;
    const std::string* text;
    std::chrono::milliseconds at;
    bool handed_over;
  };
  // One sequence: each step sees what the steps before it handed over.
  const Report reports[] = {
      {1, &idle, 0ms, true},      // the first report
      {1, &idle, 10ms, false},    // a repeat
      {1, &idle, 999ms, false},   // still within a second of the one handed over
      {1, &idle, 1000ms, true},   // a second later: told again
      {1, &busy, 1001ms, true},   // a change
      {1, &idle, 1002ms, true},   // and back: compared with the last only
      {2, &idle, 1003ms, true},   // a new page is told at once
      {2, &idle, 1500ms, false},
  };
  ScanStateRepeats repeats;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    const Report& r = reports[i];
    EXPECT_EQ(repeats.hand_over(r.page, *r.text, start + r.at), r.handed_over) << "report " << i;
  }
}

}  // namespace
}  // namespace dovra::shell
