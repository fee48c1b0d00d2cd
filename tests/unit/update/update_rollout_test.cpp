/*
 * Tests RolloutPlan, the bookkeeping of a rollout. It starts boards up to at_once running at a
 * time, stops starting new ones once failures reach max_failures, follows the ones still running
 * to their end, and can be cancelled. Each timeline is a small script of text steps, split into
 * words and played against one plan. The plan's counts, done() state and end summary are checked,
 * including the summary's JSON form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "update/update_rollout.hpp"

namespace dovra {
namespace {

// Splits on whitespace. A bare "start" becomes one word, so the expected list of starts is empty.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A timeline of the plan, one step a line:
//   "start A B"           take_starts() gives exactly these (none: "start")
//   "end A not-back"      A's outcome
//   "cancel 2"            cancel() says 2 boards will not be started
//   "counts 1 0 2 3"      updated, failed, running, waiting
struct Timeline {
  // Shown by SCOPED_TRACE when a step fails.
  const char* name;
  std::vector<std::string> ips;
  // The most boards running at once. In the first timeline, with 2, C starts only after B has
  // ended.
  unsigned at_once;
  // Failures that stop new starts. With 2, the second failure (B start-failed) stops E and F,
  // while the running C and D are still followed to their outcomes.
  unsigned max_failures;
  std::vector<std::string> steps;
  // The expected summary, compared after the last step.
  RolloutEnd end;
};

// Outcome words such as not-back, start-failed, unchanged, no-data and not-listed all count as
// failures here. Only "updated" adds to updated.
const Timeline kTimelines[] = {
    {.name = "waves: a board starts as soon as one ends",
     .ips = {"A", "B", "C", "D", "E"},
     .at_once = 2,
     .max_failures = 1,
     .steps = {"start A B", "counts 0 0 2 3", "start", "end B updated", "start C", "end A updated", "end C updated",
               "start D E", "end E updated", "end D updated", "start"},
     .end = {.updated = 5}},
    {.name = "the failure budget stops new starts, the running are followed",
     .ips = {"A", "B", "C", "D", "E", "F"},
     .at_once = 3,
     .max_failures = 2,
     .steps = {"start A B C", "end A not-back", "start D", "end B start-failed", "counts 0 2 2 0", "start",
               "end C updated", "end D unchanged", "start"},
     .end = {.updated = 1,
             .failed = {{"A", "not-back"}, {"B", "start-failed"}, {"D", "unchanged"}},
             .not_started = {"E", "F"}}},
    {.name = "one at a time, one failure: the first failure ends it",
     .ips = {"A", "B", "C"},
     .at_once = 1,
     .max_failures = 1,
     .steps = {"start A", "end A updated", "start B", "end B no-data", "start"},
     .end = {.updated = 1, .failed = {{"B", "no-data"}}, .not_started = {"C"}}},
    {.name = "cancel leaves the waiting boards alone",
     .ips = {"A", "B", "C", "D"},
     .at_once = 1,
     .max_failures = 4,
     .steps = {"start A", "cancel 3", "counts 0 0 1 0", "start", "end A updated", "start"},
     .end = {.updated = 1, .not_started = {"B", "C", "D"}, .cancelled = true}},
    {.name = "cancel once the budget has stopped it drops nothing more",
     .ips = {"A", "B", "C"},
     .at_once = 2,
     .max_failures = 1,
     .steps = {"start A B", "end A not-listed", "cancel 0", "end B updated", "start"},
     .end = {.updated = 1, .failed = {{"A", "not-listed"}}, .not_started = {"C"}, .cancelled = true}},
    {.name = "more room than boards",
     .ips = {"A", "B"},
     .at_once = 32,
     .max_failures = 2,
     .steps = {"start A B", "end B not-back", "end A not-back", "start"},
     .end = {.failed = {{"B", "not-back"}, {"A", "not-back"}}}},
};

TEST(RolloutPlan, FollowsItsTimelines) {
  for (const Timeline& t : kTimelines) {
    SCOPED_TRACE(t.name);
    // A new plan per timeline, so no running board or failure count carries over.
    RolloutPlan plan(t.ips, t.at_once, t.max_failures);
    for (const std::string& step : t.steps) {
      SCOPED_TRACE(step);
      std::vector<std::string> w = words(step);
      if (w[0] == "start") {
        // take_starts must give exactly the boards named after "start", in order.
        EXPECT_EQ(plan.take_starts(), std::vector<std::string>(w.begin() + 1, w.end()));
      } else if (w[0] == "end") {
        plan.finish(w[1], w[2]);
      } else if (w[0] == "cancel") {
        // cancel returns how many waiting boards will not be started. After the budget has stopped
        // starts, that is 0, yet the end is still marked cancelled.
        EXPECT_EQ(plan.cancel(), std::stoul(w[1]));
      } else {
        ASSERT_EQ(w[0], "counts");
        EXPECT_EQ(plan.counts(), (RolloutCounts{.updated = static_cast<unsigned>(std::stoul(w[1])),
                                                .failed = static_cast<unsigned>(std::stoul(w[2])),
                                                .running = static_cast<unsigned>(std::stoul(w[3])),
                                                .waiting = static_cast<unsigned>(std::stoul(w[4]))}));
      }
    }
    // Every timeline leaves nothing running and nothing left to start, so each plan must say it is
    // done.
    EXPECT_TRUE(plan.done());
    EXPECT_EQ(plan.end(), t.end);
  }
}

// One board at a time and a budget of one: the first board's not-back ends the rollout, and the
// second address lands in not_started. The JSON keys are checked exactly.
TEST(RolloutPlan, EndsTheWayTheEventSaysIt) {
  RolloutPlan plan({"198.51.100.10", "198.51.100.11"}, 1, 1);
  plan.take_starts();
  plan.finish("198.51.100.10", "not-back");
  EXPECT_EQ(to_json(plan.end()), Json::parse(R"({"updated": 0, "failed": [{"ip": "198.51.100.10", "outcome": "not-back"}],
                                                 "not_started": ["198.51.100.11"], "cancelled": false})"));
}

}  // namespace
}  // namespace dovra
