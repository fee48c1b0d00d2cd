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

TEST(OtaProgressReaders, NumbersStatesAndShapes) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<OtaProgress> expected;
  };
  const Case cases[] = {
      {"a plain reading", R"({"ota":{"state":"updating","progress":42,"total":100}})", OtaProgress{"updating", 42, 100}},
      {"white space around the value", " \n{\"ota\":{\"state\":\"started\",\"progress\":1,\"total\":9}}\t ", OtaProgress{"started", 1, 9}},
      {"other members ignored", R"({"board_model":"Q1","ota":{"updatable":[],"state":"x","progress":3,"total":4,"eta":7}})", OtaProgress{"x", 3, 4}},
      {"any state text", R"({"ota":{"state":"error: flash write failed"}})", OtaProgress{"error: flash write failed", 0, 100}},
      {"progress and total missing", R"({"ota":{"state":"updating"}})", OtaProgress{"updating", 0, 100}},
      {"total 0 becomes 1", R"({"ota":{"state":"updating","progress":5,"total":0}})", OtaProgress{"updating", 5, 1}},
      {"a fraction is no number", R"({"ota":{"state":"updating","progress":42.5,"total":100.0}})", OtaProgress{"updating", 0, 100}},
      {"an exponent is no number", R"({"ota":{"state":"updating","progress":4e1,"total":1E2}})", OtaProgress{"updating", 0, 100}},
      {"negative numbers", R"({"ota":{"state":"updating","progress":-3,"total":-1}})", OtaProgress{"updating", 0, 100}},
      {"minus zero is zero", R"({"ota":{"state":"updating","progress":-0}})", OtaProgress{"updating", 0, 100}},
      {"2^32 keeps its low bits", R"({"ota":{"state":"updating","progress":4294967296,"total":4294967297}})", OtaProgress{"updating", 0, 1}},
      {"2^32 + 5 as progress", R"({"ota":{"state":"updating","progress":4294967301}})", OtaProgress{"updating", 5, 100}},
      {"total cut to 0 becomes 1", R"({"ota":{"state":"updating","total":8589934592}})", OtaProgress{"updating", 0, 1}},
      {"beyond 64 bits keeps its low bits", R"({"ota":{"state":"updating","progress":18446744073709551623}})", OtaProgress{"updating", 7, 100}},
      {"numbers of the wrong type", R"({"ota":{"state":"updating","progress":"42","total":null}})", OtaProgress{"updating", 0, 100}},
      {"booleans are no numbers", R"({"ota":{"state":"updating","progress":true}})", OtaProgress{"updating", 0, 100}},
      {"state missing", R"({"ota":{"progress":42,"total":100}})", std::nullopt},
      {"state not a string", R"({"ota":{"state":1}})", std::nullopt},
      {"state null", R"({"ota":{"state":null}})", std::nullopt},
      {"ota missing", R"({"state":"updating"})", std::nullopt},
      {"ota not an object", R"({"ota":"updating"})", std::nullopt},
      {"ota null", R"({"ota":null})", std::nullopt},
      {"an array", R"([{"ota":{"state":"updating"}}])", std::nullopt},
      {"a string", R"("updating")", std::nullopt},
      {"not JSON", "updating 42%", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a second value after the first", R"({"ota":{"state":"updating"}} {})", std::nullopt},
      {"cut off", R"({"ota":{"state":"upda)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ota_progress(c.text), c.expected) << c.what;

  // The same reader over an already parsed document.
  EXPECT_EQ(parse_ota_from_system_state(nlohmann::json::parse(R"({"ota":{"state":"finished","progress":100}})")),
            (OtaProgress{"finished", 100, 100}));
  EXPECT_EQ(parse_ota_from_system_state(nlohmann::json(42)), std::nullopt);
}

TEST(OtaProgressReaders, AStateIsCutAfter64CodePointsAndStaysValidUtf8) {
  const std::string a64(64, 'a');
  const std::string e_acute = "\u00e9";        // 2 bytes
  const std::string euro = "\u20ac";           // 3 bytes
  const std::string smile = "\U0001F600";      // 4 bytes
  std::string mixed64;
  for (int i = 0; i < 16; ++i) mixed64 += "a" + e_acute + euro + smile;
  struct Case {
    const char* what;
    std::string state;
    std::string expected;
  };
  const Case cases[] = {
      {.what = "short text kept", .state = "updating", .expected = "updating"},
      {.what = "64 characters kept", .state = a64, .expected = a64},
      {.what = "65 cut to 64", .state = a64 + "b", .expected = a64},
      {.what = "a megabyte cut to 64", .state = std::string(1 << 20, 'x'), .expected = std::string(64, 'x')},
      {.what = "counted by code point, not byte", .state = mixed64, .expected = mixed64},
      {.what = "a 2-byte character after 64 is dropped whole", .state = a64 + e_acute, .expected = a64},
      {.what = "a 4-byte character after 64 is dropped whole", .state = a64 + smile + "z", .expected = a64},
      {.what = "multi-byte characters at the cut", .state = mixed64 + smile + euro, .expected = mixed64},
      {.what = "empty", .state = "", .expected = ""},
  };
  for (const auto& c : cases) {
    const std::string text = nlohmann::json{{"ota", {{"state", c.state}, {"progress", 1}}}}.dump();
    auto reading = parse_ota_progress(text);
    ASSERT_TRUE(reading) << c.what;
    EXPECT_EQ(reading->state, c.expected) << c.what;
    EXPECT_EQ(reading->progress, 1u) << c.what;
    // Valid UTF-8: the JSON writer throws on anything else.
    EXPECT_NO_THROW((void)nlohmann::json(reading->state).dump()) << c.what;
  }
}

TEST(ParseJsonKeepingIntegers, OnlyHugeIntegersDifferFromThePlainParser) {
  for (const char* text : {R"({"a":[1,-2,3.5,1e3,"x",null,true],"b":{"c":18446744073709551615}})", "-7", "0.25", "[]"}) {
    EXPECT_EQ(parse_json_keeping_integers(text), nlohmann::json::parse(text)) << text;
  }
  EXPECT_EQ(parse_json_keeping_integers("18446744073709551617"), nlohmann::json(1u));
  EXPECT_TRUE(parse_json_keeping_integers("-18446744073709551617")->is_number_float());
  EXPECT_EQ(parse_json_keeping_integers("[1,"), std::nullopt);
}

TEST(ProgressPacer, RepeatsAreDroppedBurstsCoalesceAndTheLatestAndFinalAreKept) {
  enum Action { kOffer, kTick, kEnd };
  struct Step {
    int at_ms = 0;
    Action action = kOffer;
    OtaProgress reading{};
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
  const auto start = ProgressPacer::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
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
        EXPECT_GT(*due, now) << c.what << ", step " << i;
      }
    }
  }
}

TEST(ProgressPacer, ASecondOfReadingsEveryMillisecondMakesAboutTwentyEventsEndingWithTheLast) {
  ProgressPacer pacer;
  const auto start = ProgressPacer::Clock::time_point{} + 1h;
  std::vector<OtaProgress> reported;
  for (std::uint32_t ms = 0; ms < 1000; ++ms) {
    const auto now = start + std::chrono::milliseconds(ms);
    if (auto r = pacer.take_due(now)) reported.push_back(*r);
    if (auto r = pacer.offer({"updating", ms, 1000}, now)) reported.push_back(*r);
  }
  if (auto r = pacer.take_waiting()) reported.push_back(*r);
  EXPECT_GE(reported.size(), 20u);
  EXPECT_LE(reported.size(), 21u);  // one each 50 ms, and the last when the stream ends
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front().progress, 0u);
  EXPECT_EQ(reported.back().progress, 999u);
}

// A board document server: `answer(n)` gives the body of the n-th /system_state
// request (numbered from 0); an empty optional drops the connection unanswered.
struct PollHarness {
  using Answer = std::function<std::optional<std::string>(int)>;

  explicit PollHarness(Answer answer)
      : server([this, answer](test::ServerConnection& c) -> asio::awaitable<void> {
          co_await c.read_request();
          auto body = answer(count++);
          if (body) co_await c.write(*body);
        }, nullptr, test::board_endpoint()),
        ip(server.host()) {
    Board b;
    b.id = "a";
    b.ip = ip;
    b.update_state = "starting";
    b.update_progress = UpdateProgress{0, 100};
    upsert_board(boards->entries, b);
  }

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
      EXPECT_EQ(e.payload["ip"], ip);
      out.push_back({e.payload["state"], e.payload["progress"], e.payload["total"]});
    }
    return out;
  }

  std::atomic<int> count{0};
  test::LoopbackServer server;
  std::string ip;
  BoardMap boards = new_board_map();
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
};

UpdateTiming quick_polls(unsigned attempts) {
  UpdateTiming t;
  t.poll_attempts = attempts;
  t.poll_pause = 0ms;
  return t;
}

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
  h.poll(quick_polls(4));
  EXPECT_EQ(h.steps(), std::vector<OtaProgress>(4, OtaProgress{"reconnecting", 7, 9}));
}

}  // namespace
}  // namespace dovra
