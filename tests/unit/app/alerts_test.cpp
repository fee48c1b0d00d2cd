/*
 * Drives AlertBatcher over a second-by-second timeline and checks which notification texts come
 * out, and at which second. A missing board is reported only once it has stayed away 60 s, and
 * reports gather into 10 s batches. The settings choose which kinds of change, and which boards,
 * are reported. alert_text builds the single line each notification shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/alerts.hpp"

namespace dovra {
namespace {

using std::chrono::seconds;

// One thing that happens to a board, at a second of the timeline.
struct Step {
  // The second of the timeline at which this step happens; steps sharing a second are applied in
  // list order.
  int at;
  enum { missing, back, appeared } what;
  std::string id;
  // Whether the board has a label. Unlabelled boards are reported only when labelled_only is off.
  bool labelled = true;
};

// The notifications sent, each with the second it went out, when due() is asked
// once a second.
std::vector<std::pair<int, std::string>> run(const std::vector<Step>& steps, AlertSettings settings = {},
                                             int until = 200) {
  // Time starts at a default-constructed time point and moves on in whole seconds.
  const AlertBatcher::Clock::time_point start{};
  AlertBatcher batcher;
  std::vector<std::pair<int, std::string>> sent;
  // A second's steps are fed before due() is asked at that same second, so a notification due at t
  // is recorded at t.
  for (int t = 0; t <= until; ++t) {
    const auto now = start + seconds(t);
    for (const Step& step : steps) {
      if (step.at != t) continue;
      if (step.what == Step::missing) batcher.went_missing(settings, step.id, step.id, step.labelled, now);
      if (step.what == Step::back) batcher.came_back(settings, step.id, step.id, step.labelled, now);
      if (step.what == Step::appeared) batcher.appeared(settings, step.id, step.id, now);
    }
    for (std::string& text : batcher.due(now)) sent.emplace_back(t, std::move(text));
  }
  // Nothing may still be waiting once the run ends: every notification has been handed out within
  // the timeline.
  EXPECT_FALSE(batcher.next_due());
  return sent;
}

using Sent = std::vector<std::pair<int, std::string>>;

TEST(Alerts, FlappingAndBatchingTimelines) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Sent sent;
    AlertSettings settings{};
  };
  // Traced times: a board missing at 0 is confirmed at 60, and its batch closes at 70. A second
  // board missing at 15 falls in its own batch, due at 15 + 60 + 10 = 85. A return at 100 waits
  // only for its batch and is reported at 110. New boards at 0 and 3 share the batch that closes
  // at 10.
  const Case cases[] = {
      {"one board gone: told once it stayed away 60 s, at the end of its 10 s batch",
       {{0, Step::missing, "rack-3-a"}},
       {{70, "rack-3-a went missing"}}},
      {"back within 60 s: nothing at all",
       {{0, Step::missing, "a"}, {59, Step::back, "a"}},
       {}},
      {"back after 60 s: both told",
       {{0, Step::missing, "a"}, {100, Step::back, "a"}},
       {{70, "a went missing"}, {110, "a is back"}}},
      {"a rack within 10 s: one notification, in the order they went",
       {{0, Step::missing, "rack-3-a"}, {4, Step::missing, "rack-3-b"}, {9, Step::missing, "rack-3-c"}},
       {{70, "3 boards went missing: rack-3-a, rack-3-b, rack-3-c"}}},
      {"one of the rack flaps: the others are still told",
       {{0, Step::missing, "a"}, {2, Step::missing, "b"}, {30, Step::back, "b"}},
       {{70, "a went missing"}}},
      {"a second board after the batch closed: a second notification",
       {{0, Step::missing, "a"}, {15, Step::missing, "b"}},
       {{70, "a went missing"}, {85, "b went missing"}}},
      {"unlabelled boards are not told by default",
       {{0, Step::missing, "a", false}, {100, Step::back, "a", false}},
       {}},
      {"unless the user asks for every board",
       {{0, Step::missing, "a", false}},
       {{70, "a went missing"}},
       {.labelled_only = false}},
      {"missing alerts off: a later back is still told",
       {{0, Step::missing, "a"}, {100, Step::back, "a"}},
       {{110, "a is back"}},
       {.missing = false}},
      {"new boards only when asked",
       {{0, Step::appeared, "n1"}, {3, Step::appeared, "n2"}},
       {}},
      {"new boards batched",
       {{0, Step::appeared, "n1"}, {3, Step::appeared, "n2"}},
       {{10, "2 new boards appeared: n1, n2"}},
       {.new_board = true}},
  };
  // Each case runs on a fresh batcher with its own settings.
  for (const Case& c : cases) EXPECT_EQ(run(c.steps, c.settings), c.sent) << c.name;
}

// Control bytes such as ESC and BEL become U+FFFD, so a notification stays one printable line.
// After five names the list ends in an ellipsis. Two 300-character names are cut to at most 410
// bytes, still ending in the ellipsis.
TEST(Alerts, TextsStayOneBoundedLine) {
  EXPECT_EQ(alert_text({"a\x1b]0;x\x07", "b"}, " went missing", " boards went missing"),
            "2 boards went missing: a\uFFFD]0;x\uFFFD, b");
  std::vector<std::string> many;
  for (int i = 0; i < 7; ++i) many.push_back("board-" + std::to_string(i));
  EXPECT_EQ(alert_text(many, " is back", " boards are back"),
            "7 boards are back: board-0, board-1, board-2, board-3, board-4, …");
  const std::string text = alert_text({std::string(300, 'x'), std::string(300, 'y')}, " is back", " boards are back");
  EXPECT_LE(text.size(), 410u);
  EXPECT_TRUE(text.ends_with("…"));
}

}  // namespace
}  // namespace dovra
