/*
 * Tests the pacing of update progress reports and the polling that produces them. ProgressPacer is
 * driven on a simulated clock through offer (a new reading), take_due (a reading whose gap has
 * passed) and take_waiting (whatever is left when the stream ends). due() reports when a waiting
 * reading falls due. PollHarness stands in for a board: a loopback server answers each
 * /system_state request from a script. It seeds one board at "starting" 0 of 100, runs
 * poll_update_progress_http on a private io_context until it completes, and collects the
 * board-update-progress events it emitted.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/loopback_server.hpp"
#include "support/recording_app.hpp"
#include "update/update_progress.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Each case is a timed script played on a fresh pacer. The cases imply a 50 ms gap: u1 is reported
// at 0, u3 is offered at 20 and waits, a tick at 49 gives nothing, and a tick at 50 gives u3.
TEST(ProgressPacer, RepeatsAreDroppedBurstsCoalesceAndTheLatestAndFinalAreKept) {
  // kOffer is the default action, so offer steps can leave it out.
  enum Action { kOffer, kTick, kEnd };
  struct Step {
    int at_ms = 0;
    Action action = kOffer;
    OtaProgress reading{};
    // An empty value means the step must return nothing.
    std::optional<OtaProgress> reported{};
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const OtaProgress u1{"updating", 1, 100};
  const OtaProgress u2{"updating", 2, 100};
  const OtaProgress u3{"updating", 3, 100};
  const OtaProgress done{"finished", 100, 100};
  const Case cases[] = {
      {"the first reading goes out at once, a repeat never",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 100, .reading = u1}, {.at_ms = 200, .action = kTick},
        {.at_ms = 300, .action = kEnd}}},
      {"a burst ends with its last reading once the gap has passed",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2}, {.at_ms = 20, .reading = u3},
        {.at_ms = 49, .action = kTick}, {.at_ms = 50, .action = kTick, .reported = u3}, {.at_ms = 200, .action = kTick},
        {.at_ms = 300, .action = kEnd}}},
      {"a reading after the gap goes out at once",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 50, .reading = u2, .reported = u2}}},
      {"the gap counts from the latest report, a late one included",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2},
        {.at_ms = 70, .action = kTick, .reported = u2}, {.at_ms = 100, .reading = u3},
        {.at_ms = 119, .action = kTick}, {.at_ms = 120, .action = kTick, .reported = u3}}},
      {"the final reading goes out at once and supersedes a waiting one",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2},
        {.at_ms = 20, .reading = done, .reported = done}, {.at_ms = 100, .action = kTick},
        {.at_ms = 200, .action = kEnd}}},
      {"a reading still waiting goes out when the stream ends",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2},
        {.at_ms = 11, .action = kEnd, .reported = u2}}},
      {"back to the reading shown within the gap: nothing waits",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2}, {.at_ms = 20, .reading = u1},
        {.at_ms = 60, .action = kTick}, {.at_ms = 70, .action = kEnd}}},
      {"a repeat of the waiting reading is dropped",
       {{.at_ms = 0, .reading = u1, .reported = u1}, {.at_ms = 10, .reading = u2}, {.at_ms = 20, .reading = u2},
        {.at_ms = 50, .action = kTick, .reported = u2}, {.at_ms = 60, .action = kEnd}}},
      {"a repeat of the final reading is dropped too",
       {{.at_ms = 0, .reading = done, .reported = done}, {.at_ms = 1, .reading = done}}},
  };
  // Starting an hour past the clock's zero point keeps every step time apart from a
  // default-constructed time_point.
  const auto start = ProgressPacer::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    // A new pacer per case, so no last report or waiting reading carries over from the case
    // before.
    ProgressPacer pacer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      std::optional<OtaProgress> got;
      switch (step.action) {
        case kOffer: got = pacer.offer(step.reading, now); break;
        case kTick: got = pacer.take_due(now); break;
        case kEnd: got = pacer.take_waiting(); break;
      }
      EXPECT_EQ(got, step.reported) << c.what << ", step " << i;
      // What waits is due one gap after the latest report.
      if (auto due = pacer.due()) {
        // Strictly later than now: no step may leave a waiting reading whose time has already
        // come. For example, u2 offered at 10 is due at 50, and a tick at 49 still sees 50.
        EXPECT_GT(*due, now) << c.what << ", step " << i;
      }
    }
  }
}

// One reading per millisecond for a second: take_due hands out the latest waiting reading once per
// 50 ms gap, and take_waiting adds the one left at the end, which gives 20 or 21 reports.
TEST(ProgressPacer, ASecondOfReadingsEveryMillisecondMakesAboutTwentyEventsEndingWithTheLast) {
  ProgressPacer pacer;
  const auto start = ProgressPacer::Clock::time_point{} + 1h;
  std::vector<OtaProgress> reported;
  for (std::uint32_t ms = 0; ms < 1000; ++ms) {
    const auto now = start + std::chrono::milliseconds(ms);
    // take_due runs before the offer of the same millisecond, so a reading whose gap has passed
    // goes out before a newer one can join the wait.
    if (auto r = pacer.take_due(now)) reported.push_back(*r);
    if (auto r = pacer.offer({"updating", ms, 1000}, now)) reported.push_back(*r);
  }
  // Without this drain the final reading, 999, would never be reported.
  if (auto r = pacer.take_waiting()) reported.push_back(*r);
  EXPECT_GE(reported.size(), 20u);
  EXPECT_LE(reported.size(), 21u);  // one each 50 ms, and the last when the stream ends
  ASSERT_FALSE(reported.empty());
  // The first reading goes out at once, so the list starts at 0.
  EXPECT_EQ(reported.front().progress, 0u);
  EXPECT_EQ(reported.back().progress, 999u);
}

// A board document server: `answer(n)` gives the body of the n-th /system_state
// request (numbered from 0); an empty optional drops the connection unanswered.
struct PollHarness {
  using Answer = std::function<std::optional<std::string>(int)>;

  // Each connection reads one request and is answered by answer(count++), so count ends equal to
  // the number of requests made. A nullopt answer closes the connection without writing.
  explicit PollHarness(Answer answer)
      : server([this, answer](test::ServerConnection& c) -> asio::awaitable<void> {
          co_await c.read_request();
          auto body = answer(count++);
          if (body) co_await c.write(*body);
        }, nullptr, test::board_endpoint()),
        ip(server.host()) {
    // The seeded board starts at "starting" with 0 of 100. Reconnecting steps keep that progress
    // when no better one has been read.
    Board b;
    b.id = "a";
    b.ip = ip;
    b.update_state = "starting";
    b.update_progress = UpdateProgress{0, 100};
    upsert_board(boards->entries, b);
  }

  // Runs one handler at a time and checks the future in between, so the loop ends as soon as the
  // poll coroutine completes. get() rethrows anything the coroutine threw.
  void poll(UpdateTiming timing) {
    asio::io_context io;
    auto done = asio::co_spawn(io, poll_update_progress_http(app, boards, ip, timing), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(50ms);
  }
    done.get();
  }

  // (state, progress, total) of every board-update-progress event.
  std::vector<OtaProgress> steps() const {
    std::vector<OtaProgress> out;
    for (const auto& e : app->events_named("board-update-progress")) {
      // Every event must name this harness's board.
      EXPECT_EQ(e.payload["ip"], ip);
      out.push_back({e.payload["state"], e.payload["progress"], e.payload["total"]});
    }
    return out;
  }

  // Members are initialised in this order: count exists before the server whose handler uses it
  // and is destroyed after it, and ip is filled from server.host() only once server is built.
  std::atomic<int> count{0};
  test::LoopbackServer server;
  std::string ip;
  BoardMap boards = new_board_map();
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
};

// A zero pause lets many attempts run quickly, so the attempt count is the only limit on the poll.
UpdateTiming quick_polls(unsigned attempts) {
  UpdateTiming t;
  t.poll_attempts = attempts;
  t.poll_pause = 0ms;
  return t;
}

// The document has no ota state. The test expects nothing for attempts 0 to 5, then made-up
// progress min(2n-10, 90): attempt 6 gives 2, attempt 49 gives 88, and attempt 50 and later give
// 90. That is 54 events from 60 requests.
TEST(PollUpdateProgress, BoardWithoutUpdateStateGetsMadeUpProgressFromAttemptSix) {
  PollHarness h([](int) { return test::http_response(200, "OK", R"({"board_model":"Q1","ota":{"updatable":[]}})"); });
  h.poll(quick_polls(60));

  std::vector<OtaProgress> expected;
  for (unsigned n = 6; n < 60; ++n) expected.push_back({"updating", std::min(2 * n - 10, 90u), 100});
  EXPECT_EQ(h.steps(), expected);
  EXPECT_EQ(h.steps().front().progress, 2u);   // attempt 6
  EXPECT_EQ(h.steps().at(43).progress, 88u);   // attempt 49
  EXPECT_EQ(h.steps().at(44).progress, 90u);   // attempt 50 and on
  EXPECT_EQ(h.count, 60);                      // every attempt asked, none more
  // Each step also went out as the whole list.
  EXPECT_EQ(h.app->events_named("boards-updated").size(), expected.size());
}

// Request 0 reads updating 30 of 60. A 500, an HTML body, a dropped connection and a 204 each
// count as one reconnecting step that keeps 30 of 60. The finished document at request 5 ends the
// poll well before its 180 attempts run out.
TEST(PollUpdateProgress, UnreadableAnswersAreReconnectingStepsAndFinishedStops) {
  const std::string updating = R"({"ota":{"state":"updating","progress":30,"total":60}})";
  PollHarness h([&](int n) -> std::optional<std::string> {
    switch (n) {
      case 0: return test::http_response(200, "OK", updating);
      case 1: return test::http_response(500, "Internal Server Error", updating);
      case 2: return test::http_response(200, "OK", "<html>busy</html>");
      case 3: return std::nullopt;  // connection dropped
      case 4: return test::http_response(204, "No Content", "");
      default: return test::http_response(200, "OK", R"({"ota":{"state":"finished","progress":60,"total":60}})");
    }
  });
  h.poll(quick_polls(180));

  const OtaProgress reconnecting{"reconnecting", 30, 60};
  EXPECT_EQ(h.steps(), (std::vector<OtaProgress>{{"updating", 30, 60}, reconnecting, reconnecting, reconnecting,
                                                 reconnecting, {"finished", 60, 60}}));
  EXPECT_EQ(h.count, 6);
  // The board map is shared state, so it is read under its mutex.
  std::lock_guard lock(h.boards->mutex);
  const Board& b = h.boards->entries.at("a").board;
  EXPECT_EQ(b.update_state, "finished");
  EXPECT_EQ(b.update_progress, (UpdateProgress{60, 60}));
}

TEST(PollUpdateProgress, BoardThatNeverAnswersIsReconnectingEveryAttemptFromItsLastProgress) {
  PollHarness h([](int) { return std::nullopt; });
  {
    std::lock_guard lock(h.boards->mutex);
    h.boards->entries.at("a").board.update_progress = UpdateProgress{7, 9};
  }
  // Each of the four unanswered attempts gives one reconnecting step carrying the seeded 7 of 9.
  h.poll(quick_polls(4));
  EXPECT_EQ(h.steps(), std::vector<OtaProgress>(4, OtaProgress{"reconnecting", 7, 9}));
}

}  // namespace
}  // namespace dovra
