/*
 * Tests starting, following and judging firmware updates on boards, from single steps up to whole
 * rollouts. Boards are loopback servers with scripted handlers, held in a shared board map. A
 * RecordingApp captures the emitted events. run_until_done and run_until drive one io_context by
 * hand, and the rollout test uses the process runtime's threads instead. The tests cover the map
 * helpers that write update fields, start_board_update with its POST and background monitor, the
 * monitor's polling, the wait for a restart and the outcome judgment, parsing of timing overrides,
 * how enrichment merges with an update in progress, in-turn sequences, and rollouts with a data
 * check and history.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "board/enrich.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/recording_app.hpp"
#include "update/update.hpp"
#include "update/update_rollout.hpp"
#include "update/update_sequence.hpp"
#include "update/update_testing.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Runs `op` on `io` (and whatever it starts there) until `op` is done.
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> op) {
  // use_future makes completion observable from outside the io_context.
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) {
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(50ms);
  }
  // get() rethrows anything the coroutine threw.
  return done.get();
}

// Runs `io` until `ready()` holds or `limit` passes; returns ready().
template <typename F>
bool run_until(asio::io_context& io, F ready, std::chrono::milliseconds limit = 15s) {
  // The steady clock bounds the wait, so changes to the wall clock cannot stretch or cut it short.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  // Checked once more at the end, so a condition that became true during the last run still
  // counts.
  return ready();
}

// A board on 1.2.0 that is offered 1.3.0 and is freshly enriched. Entries are looked up by id:
// tests with one board use "a", and tests with several pass the ip as the id, which lets them
// erase entries by ip.
Board board_at(std::string ip, std::string id = "a") {
  Board b;
  b.id = std::move(id);
  b.hostname = "board-" + b.id;
  b.ip = std::move(ip);
  b.firmware_version = "1.2.0";
  b.update_available = true;
  b.update_label = "Update to 1.3.0";
  b.available_firmware = "1.3.0";
  b.enrichment_status = EnrichmentStatus::Ok;
  return b;
}

using Outcome = std::expected<void, std::string>;
using Count = std::expected<unsigned, std::string>;

// The error value a failing step is expected to return.
Outcome failed(const char* text) { return std::unexpected(std::string(text)); }

// Returns a copy taken under the map's mutex, so the test compares one consistent board.
Board entry(const BoardMap& boards, const std::string& key) {
  std::lock_guard lock(boards->mutex);
  return boards->entries.at(key).board;
}

// A board on a loopback address, served by `handler`, already in the map.
struct ServedBoard {
  // server is built first, then ip is taken from it. app and boards are also initialised before
  // the constructor body runs, so the map is ready for the upsert.
  explicit ServedBoard(test::LoopbackServer::Handler handler)
      : server(std::move(handler), nullptr, test::board_endpoint()), ip(server.host()) {
    upsert_board(boards->entries, board_at(ip));
  }
  test::LoopbackServer server;
  std::string ip;
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  BoardMap boards = new_board_map();
};

// Short limits and three attempts with 1 ms pauses keep each phase quick. Tests override single
// fields where a phase must last longer.
UpdateTiming quick() {
  UpdateTiming t;
  t.start_limit = 2s;
  t.ws_connect_limit = 1s;
  t.ws_silence_limit = 1s;
  t.poll_pause = 1ms;
  t.poll_attempts = 3;
  t.wait_pause = 1ms;
  t.wait_attempts = 3;
  return t;
}

// The state, progress and total of one board-update-progress event.
struct Step {
  std::string state;
  std::uint32_t progress;
  std::uint32_t total;
  bool operator==(const Step&) const = default;
};

std::vector<Step> steps(const test::RecordingApp& app) {
  std::vector<Step> out;
  for (const auto& e : app.events_named("board-update-progress")) {
    out.push_back({e.payload["state"], e.payload["progress"], e.payload["total"]});
  }
  return out;
}

// A /system_state document with one updatable entry. ota_extra is pasted in before "updatable", so
// it must end with a comma, as every caller's text does. available defaults to 1.3.0, which keeps
// the offer open.
std::string system_state(std::string_view firmware, std::string_view ota_extra = "",
                         std::string_view available = "1.3.0") {
  return R"({"board_model":"Q1","uptime":60,"ota":{)" + std::string(ota_extra) +
         R"("updatable":[{"current_firmware_version":")" + std::string(firmware) +
         R"(","available_firmware_version":")" + std::string(available) + R"("}]}})";
}

// set_board_update_state writes only the update fields and turns the offer off. last_seen keeps
// its value and no event is emitted.
TEST(UpdateStepHelpers, WriteOnlyTheUpdateFieldsAndReport) {
  test::RecordingApp app;
  BoardMap boards = new_board_map();
  const auto seen = MonoClock::now() - 30s;
  upsert_board(boards->entries, board_at("198.51.100.10"), seen);
  Board bare = board_at("198.51.100.11", "b");
  upsert_board(boards->entries, bare, seen);

  ASSERT_TRUE(set_board_update_state(boards, "198.51.100.10", "updating", 40, 200));
  Board expected = board_at("198.51.100.10");
  expected.update_state = "updating";
  expected.update_progress = UpdateProgress{40, 200};
  expected.update_available = false;
  EXPECT_EQ(entry(boards, "a"), expected);
  EXPECT_EQ(boards->entries.at("a").last_seen, seen);
  EXPECT_TRUE(app.events().empty());  // writing alone reports nothing
  // The address must match exactly: a leading blank or an empty string misses the board.
  for (const char* absent : {"198.51.100.99", " 198.51.100.10", ""}) {
    EXPECT_EQ(set_board_update_state(boards, absent, "updating", 1, 2), failed("Board not found")) << absent;
  }

  // Reconnecting keeps the progress a board has, and starts from 0 of 100 without one.
  mark_reconnecting(app, boards, "198.51.100.10");
  // Board b has no progress of its own, so reconnecting starts it at 0 of 100.
  mark_reconnecting(app, boards, "198.51.100.11");
  mark_reconnecting(app, boards, "198.51.100.99");  // gone from the map: still reported
  // Each mark_reconnecting emits a progress event followed by the whole list, so three calls give
  // six events, including the one for the unknown address.
  EXPECT_EQ(steps(app), (std::vector<Step>{{"reconnecting", 40, 200}, {"reconnecting", 0, 100}, {"reconnecting", 0, 100}}));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].payload, Json::parse(R"({"ip":"198.51.100.10","state":"reconnecting","progress":40,"total":200})"));
  EXPECT_EQ(events[0].payload.begin().key(), "ip");  // members in their fixed order
  EXPECT_EQ(events[1].name, "boards-updated");
  EXPECT_EQ(entry(boards, "b").update_state, "reconnecting");
  EXPECT_FALSE(entry(boards, "b").update_available);

  app.clear_events();
  // Clearing removes state and progress, leaves update_available false, and still emits the list
  // for an unknown address: two calls give two boards-updated events.
  clear_board_update(app, boards, "198.51.100.10");
  clear_board_update(app, boards, "198.51.100.99");
  Board cleared = expected;
  cleared.update_state.reset();
  cleared.update_progress.reset();
  EXPECT_EQ(entry(boards, "a"), cleared);  // the offer stays off until the next enrichment
  const auto after_clear = app.events();
  ASSERT_EQ(after_clear.size(), 2u);
  for (const auto& e : after_clear) EXPECT_EQ(e.name, "boards-updated");
}

// Every bad address must be rejected before any connection is made. The request counter stays 0
// and the board keeps every field.
TEST(StartBoardUpdate, BlankOrUnknownAddressesFailBeforeAnyRequest) {
  std::atomic<int> requests{0};
  ServedBoard served([&](test::ServerConnection& c) -> asio::awaitable<void> {
    ++requests;
    co_await c.read_request();
    co_await c.write(test::http_response(200, "OK", "{}"));
  });
  auto& [server, ip, app, boards] = served;

  struct Case { const char* what; std::string address; const char* error; };
  const Case cases[] = {
      {"empty", "", "No IP address"},
      {"blanks", " \t\n\u00a0", "No IP address"},
      {"unknown", "198.51.100.77", "Board not found"},
      {"another port", ip + ":1", "Board not found"},
  };
  // One io_context serves every call; run_until_done restarts it whenever it has stopped.
  asio::io_context io;
  for (const auto& c : cases) {
    auto result = run_until_done(io, start_board_update(app, boards, c.address, quick()));
    EXPECT_EQ(result, failed(c.error)) << c.what;
  }
  // With no usable address, start_all_board_updates reports that nothing started. An empty list is
  // an error too.
  auto all = run_until_done(io, start_all_board_updates(app, boards, {"", "  ", "198.51.100.77"}, quick()));
  EXPECT_EQ(all, Count(std::unexpected(std::string("No updates started"))));
  auto none = run_until_done(io, start_all_board_updates(app, boards, {}, quick()));
  EXPECT_FALSE(none);

  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(entry(boards, "a"), board_at(ip));
}

// A board that answers the start request with 404, has no WebSocket, reports its
// progress in its document, and afterwards runs the offered version.
TEST(StartBoardUpdate, FollowsAnAcceptedUpdateToItsOutcome) {
  // Counts /system_state reads: the first shows updating 42, the second finished, and every later
  // one runs 1.3.0 with 1.3.0 offered.
  std::atomic<int> documents{0};
  ServedBoard served([&](test::ServerConnection& c) -> asio::awaitable<void> {
    const std::string request = co_await c.read_request();
    if (request.starts_with("POST ")) {
      // The start request gets a 404 here, yet the ASSERT below requires the start to count as
      // accepted.
      co_await c.write(test::http_response(404, "Not Found", "no such thing"));
    } else if (request.starts_with("GET /ws ")) {
      co_await c.write(test::http_response(404, "Not Found", ""));
    } else {
      const int n = documents++;
      const std::string body = n == 0 ? system_state("1.2.0", R"("state":"updating","progress":42,"total":100,)")
                               : n == 1 ? system_state("1.2.0", R"("state":"finished","progress":100,"total":100,)")
                                        : system_state("1.3.0", "", "1.3.0");
      co_await c.write(test::http_response(200, "OK", body));
    }
  });
  auto& [server, ip, app, boards] = served;

  asio::io_context io;
  // Blanks and a tab around the address are trimmed; the checks below expect the POST at the bare
  // address.
  auto started = run_until_done(io, start_board_update(app, boards, "  " + ip + "\t", quick()));
  ASSERT_TRUE(started) << started.error();

  // The start request, to the trimmed address, byte for byte.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.starts_with("POST "); }), 1);
  const std::string& post = requests[0];
  EXPECT_TRUE(post.starts_with("POST /pelrin_ota/start_update HTTP/1.1\r\n")) << post;
  EXPECT_NE(post.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << post;
  // 24 is the byte length of the body {"format_storage":false}: braces 2, quotes 2, the key 14,
  // the colon 1 and false 5.
  EXPECT_NE(post.find("\r\nContent-Length: 24\r\n"), std::string::npos) << post;
  EXPECT_TRUE(post.ends_with("\r\n\r\n{\"format_storage\":false}")) << post;
  // "starting" goes out only as the whole list, before the request.
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload[0]["update_state"], "starting");
  EXPECT_EQ(app->events()[0].payload[0]["update_available"], false);

  // The monitor runs on the caller's io_context; nothing else drives it.
  ASSERT_TRUE(run_until(io, [&] { return !app->events_named("board-update-result").empty(); }));
  // The result event is followed by the list that clears the fields, so the loop runs a little
  // longer to collect it.
  io.restart();
  io.run_for(100ms);
  // The reconnecting 100 of 100 comes from the wait that follows "finished", before the new
  // version is read.
  EXPECT_EQ(steps(*app), (std::vector<Step>{{"updating", 42, 100}, {"finished", 100, 100}, {"reconnecting", 100, 100}}));
  for (const auto& e : app->events_named("board-update-progress")) EXPECT_EQ(e.payload["ip"], ip);

  const auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  // The result comes second to last, just before the list that shows the cleared fields.
  EXPECT_EQ(events[events.size() - 2].name, "board-update-result");
  EXPECT_EQ(events[events.size() - 2].payload,
            Json::parse(R"({"ip":")" + ip + R"(","outcome":"updated","firmware_version":"1.3.0"})"));
  EXPECT_EQ(events.back().name, "boards-updated");
  EXPECT_EQ(events.back().payload[0]["update_state"], nullptr);
  EXPECT_EQ(events.back().payload[0]["update_progress"], nullptr);
  EXPECT_EQ(entry(boards, "a").update_state, std::nullopt);
  // Once the monitor ends, the board is no longer among the followed updates.
  EXPECT_TRUE(boards->followed_updates.empty());
}

TEST(StartBoardUpdate, StartRequestThatTimesOutLeavesStartingAndNoMonitor) {
  // The handler holds the connection without answering, so the POST can only time out.
  ServedBoard served([](test::ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.hold();
  });
  auto& [server, ip, app, boards] = served;

  UpdateTiming timing = quick();
  // With a 300 ms start limit the POST fails well within the test.
  timing.start_limit = 300ms;
  asio::io_context io;
  auto result = run_until_done(io, start_board_update(app, boards, ip, timing));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request to http://" + ip + "/pelrin_ota/start_update failed: timed out");

  io.restart();
  // Running 300 ms more shows that nothing else was started after the failure.
  io.run_for(300ms);
  const Board b = entry(boards, "a");
  EXPECT_EQ(b.update_state, "starting");
  EXPECT_EQ(b.update_progress, (UpdateProgress{0, 100}));
  EXPECT_FALSE(b.update_available);
  EXPECT_EQ(server.requests().size(), 1u);  // no WebSocket, no polling
  EXPECT_TRUE(app->events_named("board-update-progress").empty());
  EXPECT_TRUE(boards->followed_updates.empty());
}

TEST(MonitorBoardUpdate, BoardThatNeverComesBackIsReportedAndCleared) {
  // Nothing listens on this port any more: every request is refused.
  const std::string ip = [] {
    test::LoopbackServer gone([](test::ServerConnection&) -> asio::awaitable<void> { co_return; }, nullptr,
                              test::board_endpoint());
    return gone.host();
  }();
  auto app = std::make_shared<test::RecordingApp>();
  BoardMap boards = new_board_map();
  upsert_board(boards->entries, board_at(ip));
  // Seeding "starting" at 0 of 100 gives the polling phase a progress to repeat.
  ASSERT_TRUE(set_board_update_state(boards, ip, "starting", 0, 100));

  asio::io_context io;
  // The baseline is the version before, the version offered, and false. The outcome test's system
  // baseline sets this flag to true.
  run_until_done(io, monitor_board_update(app, boards, ip, UpdateBaseline{"1.2.0", "1.3.0", false}, quick()));

  // Polling: reconnecting from the last progress each attempt; the wait: 100 of 100, once.
  EXPECT_EQ(steps(*app), (std::vector<Step>{{"reconnecting", 0, 100}, {"reconnecting", 0, 100},
                                            {"reconnecting", 0, 100}, {"reconnecting", 100, 100}}));
  auto results = app->events_named("board-update-result");
  ASSERT_EQ(results.size(), 1u);
  // A board that never answers is not-back, with a null firmware version.
  EXPECT_EQ(results[0].payload, Json::parse(R"({"ip":")" + ip + R"(","outcome":"not-back","firmware_version":null})"));
  EXPECT_EQ(app->events().back().name, "boards-updated");
  EXPECT_EQ(entry(boards, "a").update_state, std::nullopt);
  EXPECT_EQ(entry(boards, "a").update_progress, std::nullopt);
}

// After "finished" a board may still answer for a moment before it restarts. Its
// document is judged only once it has restarted (its uptime is shorter than the
// update), has a new version, or the wait's attempts are used up.
TEST(MonitorBoardUpdate, OutcomeWaitsForTheRestart) {
  const std::string finished = system_state("1.2.0", R"("state":"finished","progress":100,"total":100,)");
  const std::string before_restart = R"({"board_model":"Q1","uptime":3600,"ota":{"updatable":[{"current_firmware_version":"1.2.0"}]}})";
  const std::string old_restarted = R"({"board_model":"Q1","uptime":0,"ota":{"updatable":[{"current_firmware_version":"1.2.0"}]}})";
  const std::string new_restarted = R"({"board_model":"Q1","uptime":0,"ota":{"updatable":[{"current_firmware_version":"1.3.0"}]}})";
  const std::string down;  // the connection is dropped unanswered
  struct Case {
    const char* what;
    std::vector<std::string> documents;  // /system_state answers in turn; the last one repeats
    const char* outcome;
    Json firmware;
    int documents_read;
  };
  // documents_read is traced through the scripts. "New version": finished, before_restart twice,
  // down, then new_restarted at the fifth read. "Old version": old_restarted is judged at the
  // third read. The other two repeat their last document until the reads stop at six.
  const Case cases[] = {
      {"restarts onto the new version", {finished, before_restart, before_restart, down, new_restarted}, "updated", "1.3.0", 5},
      {"restarts onto the old version", {finished, before_restart, old_restarted}, "unchanged", "1.2.0", 3},
      {"never restarts", {finished, before_restart}, "unchanged", "1.2.0", 6},
      {"goes down for good", {finished, before_restart, down}, "not-back", nullptr, 6},
  };
  for (const auto& c : cases) {
    std::atomic<int> documents{0};
    test::LoopbackServer server([&](test::ServerConnection& s) -> asio::awaitable<void> {
      const std::string request = co_await s.read_request();
      // A WebSocket upgrade is closed unanswered, so the monitor must follow the update through
      // its documents.
      if (request.starts_with("GET /ws ")) co_return;
      const auto n = static_cast<std::size_t>(documents++);
      // The index is clamped, so the last document repeats for every later request.
      const std::string& body = c.documents[std::min(n, c.documents.size() - 1)];
      if (!body.empty()) co_await s.write(test::http_response(200, "OK", body));
    }, nullptr, test::board_endpoint());
    const std::string ip = server.host();
    auto app = std::make_shared<test::RecordingApp>();
    UpdateTiming timing = quick();
    timing.wait_attempts = 5;  // the wait takes one; four reads are left to judge by
    asio::io_context io;
    // A fresh empty map: the monitor runs and reports even with no entry for the address.
    run_until_done(io, monitor_board_update(app, new_board_map(), ip, UpdateBaseline{"1.2.0", "1.3.0", false}, timing));

    auto results = app->events_named("board-update-result");
    ASSERT_EQ(results.size(), 1u) << c.what;
    EXPECT_EQ(results[0].payload["outcome"], c.outcome) << c.what;
    EXPECT_EQ(results[0].payload["firmware_version"], c.firmware) << c.what;
    // The wait's own requests: one for "finished", then one per check of its attempt.
    EXPECT_EQ(documents, c.documents_read) << c.what;
  }
}

// Each attempt makes a free-form check and then a typed read. A named model ends the wait after
// one request. An empty or missing model fails the first check but passes the typed read, giving
// two. A null model fails both on each of three attempts, giving six and no return.
TEST(WaitForBoardAfterUpdate, EitherCheckOfAnAttemptEndsTheWait) {
  struct Case {
    const char* what;
    std::string body;
    bool back;
    int requests;  // per attempt: the free-form check, then the typed one
  };
  const Case cases[] = {
      {"a model named", R"({"board_model":"Q1","uptime":"not checked here"})", true, 1},
      {"an empty model: the typed read still counts", R"({"board_model":""})", true, 2},
      {"no model at all: the typed read counts", "{}", true, 2},
      {"neither check", R"({"board_model":null})", false, 6},
  };
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    test::LoopbackServer server([&](test::ServerConnection& s) -> asio::awaitable<void> {
      co_await s.read_request();
      ++requests;
      co_await s.write(test::http_response(200, "OK", c.body));
    }, nullptr, test::board_endpoint());
    const std::string ip = server.host();
    auto app = std::make_shared<test::RecordingApp>();
    asio::io_context io;
    EXPECT_EQ(run_until_done(io, wait_for_board_after_update(app, new_board_map(), ip, quick())).has_value(), c.back)
        << c.what;
    EXPECT_EQ(requests, c.requests) << c.what;
    // The wait emits one reconnecting 100 of 100, whatever the board answers.
    EXPECT_EQ(steps(*app), (std::vector<Step>{{"reconnecting", 100, 100}})) << c.what;
  }
}

TEST(UpdateOutcome, JudgedByTheVersionBeforeAndTheOfferedOne) {
  // none stands for a document that could not be read.
  auto doc = [](const char* text) { return parse_system_state(text); };
  const std::optional<SystemState> none;
  // Builds a document that reports current and, optionally, an available firmware version.
  const auto on = [&](const char* current, const char* available = "") {
    return doc((std::string(R"({"board_model":"Q1","ota":{"updatable":[{"current_firmware_version":")") + current +
                R"(","available_firmware_version":")" + available + R"("}]}})")
                   .c_str());
  };
  // The bootloader checksums differ, so this document still offers a system update.
  auto system_offer = doc(R"({"board_model":"Q1","ota":{"updatable":[{"current_firmware_version":"1.3.0",
      "available_firmware_version":"1.3.0","current_bootloader_checksum":"a","available_bootloader_checksum":"b"}]}})");
  const UpdateBaseline firmware{"1.2.0", "1.3.0", false};
  const UpdateBaseline unknown_before{"", "1.3.0", false};
  const UpdateBaseline system{"1.3.0", std::nullopt, true};

  struct Case { const char* what; UpdateBaseline before; std::optional<SystemState> after; UpdateOutcome outcome; };
  // The table's rule: any version other than the one before counts as updated, the old one or no
  // version is unchanged, and an unreadable document is not-back. With the earlier version
  // unknown, only the offered version counts as updated. A system update counts as updated only
  // once its offer has gone.
  const Case cases[] = {
      {"the offered version", firmware, on("1.3.0"), UpdateOutcome::Updated},
      {"another new version", firmware, on("1.4.0"), UpdateOutcome::Updated},
      {"back on the old version", firmware, on("1.2.0", "1.3.0"), UpdateOutcome::Unchanged},
      {"no version reported", firmware, doc(R"({"board_model":"Q1"})"), UpdateOutcome::Unchanged},
      {"could not be read", firmware, none, UpdateOutcome::NotBack},
      {"earlier version unknown, offered one now", unknown_before, on("1.3.0"), UpdateOutcome::Updated},
      {"earlier version unknown, another one now", unknown_before, on("1.2.0"), UpdateOutcome::Unchanged},
      {"system update no longer offered", system, on("1.3.0", "1.3.0"), UpdateOutcome::Updated},
      {"system update still offered", system, system_offer, UpdateOutcome::Unchanged},
      {"system update, nothing said about it", system, doc(R"({"board_model":"Q1"})"), UpdateOutcome::Unchanged},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_update(c.before, c.after), c.outcome) << c.what;
}

TEST(UpdateTiming, OverridesNameTheirPeriodsAndCounts) {
  // Settings are comma-separated name=value pairs. Periods carry an _ms suffix and take whole
  // milliseconds. Zero is accepted.
  auto timing = parse_update_timing("poll_pause_ms=200,wait_attempts=5,ws_silence_limit_ms=0");
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->poll_pause, 200ms);
  EXPECT_EQ(timing->wait_attempts, 5u);
  EXPECT_EQ(timing->ws_silence_limit, 0ms);
  // 180, 5000 ms and 1000 ms are the defaults that the override leaves alone.
  EXPECT_EQ(timing->poll_attempts, 180u);  // untouched settings keep the product's values
  EXPECT_EQ(timing->start_limit, 5000ms);
  EXPECT_EQ(timing->wait_pause, 1000ms);
  EXPECT_TRUE(parse_update_timing(""));

  // Rejected: a period without _ms, a missing or empty value, a negative number, a unit in the
  // value, a trailing comma, a semicolon separator, and blanks around the equals sign.
  for (const char* bad : {"poll_pause=200", "poll_pause_ms", "poll_pause_ms=", "poll_pause_ms=-1", "poll_pause_ms=2s",
                          "wait_attempts=5,", "wait_attempts=5;poll_attempts=1", "wait_attempts = 5"}) {
    EXPECT_FALSE(parse_update_timing(bad)) << bad;
  }
  // An unknown name is reported with the name quoted in backticks.
  EXPECT_EQ(parse_update_timing("nap_ms=1").error(), "unknown setting `nap_ms`");
}

// Enrichment every 10 s reads a board that is busy updating. The board still offers
// the update it is installing, but the enriched copy carries the update fields as
// the monitor wrote them (no offer), so the merge must not read "Ok, no offer" as
// the end of an update that a monitor is still following.
TEST(EnrichmentDuringAnUpdate, LeavesAFollowedUpdateToItsMonitor) {
  ServedBoard served([](test::ServerConnection& c) -> asio::awaitable<void> {
    const std::string request = co_await c.read_request();
    if (request.starts_with("POST ")) {
      // The POST succeeds, and the WebSocket answers 404, so progress comes from polling documents
      // that always show updating 40 of 100 while 1.3.0 is still offered.
      co_await c.write(test::http_response(200, "OK", "{}"));
    } else if (request.starts_with("GET /ws ")) {
      co_await c.write(test::http_response(404, "Not Found", ""));
    } else {
      co_await c.write(test::http_response(
          200, "OK", system_state("1.2.0", R"("state":"updating","progress":40,"total":100,)")));
    }
  });
  auto& [server, ip, app, boards] = served;
  KnownBoardsStore known;

  UpdateTiming timing = quick();
  timing.poll_pause = 1h;  // the monitor stays in its polling phase after one reading
  asio::io_context io;
  ASSERT_TRUE(run_until_done(io, start_board_update(app, boards, ip, timing)));
  // Waits for the first polled reading before enriching, so the monitor has written "updating".
  ASSERT_TRUE(run_until(io, [&] { return !app->events_named("board-update-progress").empty(); }));
  ASSERT_EQ(entry(boards, "a").update_state, "updating");

  // Enrichment reads a document that still offers the update, yet the test expects the monitor's
  // fields to survive the merge.
  run_until_done(io, enrich_board_by_id(app, boards, known, "a"));
  Board during = entry(boards, "a");
  EXPECT_EQ(during.update_state, "updating");
  EXPECT_EQ(during.update_progress, (UpdateProgress{40, 100}));
  EXPECT_FALSE(during.update_available);
  EXPECT_EQ(during.enrichment_status, EnrichmentStatus::Ok);
}

// The start request is part of the update too: while it is out, "starting" stays.
// Once it has failed, no monitor will ever end "starting": the merge rule clears it.
TEST(EnrichmentDuringAnUpdate, KeepsStartingWhileTheStartRequestIsOutAndClearsItAfterAFailure) {
  ServedBoard served([](test::ServerConnection& c) -> asio::awaitable<void> {
    const std::string request = co_await c.read_request();
    // The POST is held open, and every other request gets a document on 1.2.0 offering 1.3.0.
    if (request.starts_with("POST ")) co_await c.hold();
    co_await c.write(test::http_response(200, "OK", system_state("1.2.0")));
  });
  auto& [server, ip, app, boards] = served;
  KnownBoardsStore known;

  UpdateTiming timing = quick();
  // One second lets the held POST time out well inside run_until's 15 s limit.
  timing.start_limit = 1s;
  asio::io_context io;
  // Spawned rather than awaited, so enrichment can run while the start request is out.
  auto start = asio::co_spawn(io, start_board_update(app, boards, ip, timing), asio::use_future);
  // Only once the server has seen the POST is the start request really out.
  ASSERT_TRUE(run_until(io, [&] { return !server.requests().empty(); }));
  run_until_done(io, enrich_board_by_id(app, boards, known, "a"));
  EXPECT_EQ(entry(boards, "a").update_state, "starting");
  EXPECT_FALSE(entry(boards, "a").update_available);

  ASSERT_TRUE(run_until(io, [&] { return start.wait_for(0s) == std::future_status::ready; }));
  ASSERT_FALSE(start.get());
  // The first enrichment after the failure clears "starting".
  run_until_done(io, enrich_board_by_id(app, boards, known, "a"));
  EXPECT_EQ(entry(boards, "a").update_state, std::nullopt);
  // The offer returns only on the enrichment after that.
  run_until_done(io, enrich_board_by_id(app, boards, known, "a"));
  EXPECT_TRUE(entry(boards, "a").update_available);  // the offer is back
}

TEST(UpdateSequence, TakesKnownBoardsOnceInTheOrderGiven) {
  BoardMap boards = new_board_map();
  for (const char* ip : {"198.51.100.10", "198.51.100.11", "198.51.100.12"}) {
    upsert_board(boards->entries, board_at(ip, ip));
  }
  // Known addresses are trimmed, taken once each in first-seen order, and blanks and unknown
  // addresses are dropped.
  EXPECT_EQ(known_update_ips(boards,
                             {" 198.51.100.12\t", "198.51.100.10", "198.51.100.12", "", "198.51.100.99",
                              "198.51.100.11"},
                             false),
            (std::vector<std::string>{"198.51.100.12", "198.51.100.10", "198.51.100.11"}));

  auto app = std::make_shared<test::RecordingApp>();
  asio::io_context io;
  // With no known board, the sequence fails without emitting anything. Running 50 ms more confirms
  // nothing is emitted later.
  auto none = run_until_done(io, start_updates_in_turn(app, boards, {"198.51.100.99", "  "}, quick()));
  EXPECT_EQ(none, Count(std::unexpected(std::string("No updates started"))));
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(app->events().empty());
}

// A board that takes its update and afterwards runs `runs_after`, its documents then
// showing `frame_rate_after` when given.
test::LoopbackServer::Handler updating_board(std::string runs_after, std::optional<double> frame_rate_after = {}) {
  // Shared by every copy of the handler, so all connections count documents together and the
  // counter outlives this function.
  auto documents = std::make_shared<std::atomic<int>>(0);
  return [documents, runs_after, frame_rate_after](test::ServerConnection& c) -> asio::awaitable<void> {
    const std::string request = co_await c.read_request();
    if (request.starts_with("POST ")) {
      co_await c.write(test::http_response(200, "OK", "{}"));
    } else if (request.starts_with("GET /ws ")) {
      co_await c.write(test::http_response(404, "Not Found", ""));
    } else {
      const int n = (*documents)++;
      // Made before the co_await: GCC 12 frees a conditional's temporaries twice across one.
      std::string body = n == 0 ? system_state("1.2.0", R"("state":"finished","progress":100,"total":100,)")
                                : system_state(runs_after, "", runs_after == "1.3.0" ? "" : "1.3.0");
      // Inserting after the opening brace makes frame_rate the first member of the document.
      if (n > 0 && frame_rate_after) body.insert(1, R"("frame_rate":)" + std::to_string(*frame_rate_after) + ",");
      co_await c.write(test::http_response(200, "OK", body));
    }
  };
}

// The sequence waits for each board's outcome before starting the next, and the first
// board that is not updated, for whatever reason, ends it: the boards after it are
// never asked anything.
TEST(UpdateSequence, StopsAtTheFirstBoardNotUpdated) {
  struct Case {
    const char* what;
    std::string first_runs_after;
    enum { Listening, Refusing, Vanished } second;
    // Empty when every board gets updated.
    std::optional<std::size_t> stop;  // index of the board it stops at
    const char* outcome;
  };
  // Refused: nothing listens at the second address. Vanished: the second board is erased from the
  // map. Both give start-failed after the first board updated. A first board that stays on 1.2.0
  // is unchanged and stops everything at index 0.
  const Case cases[] = {
      {"start refused", "1.3.0", Case::Refusing, 1, "start-failed"},
      {"board gone from the list", "1.3.0", Case::Vanished, 1, "start-failed"},
      {"first not updated", "1.2.0", Case::Listening, 0, "unchanged"},
      {"all updated", "1.3.0", Case::Listening, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LoopbackServer first(updating_board(c.first_runs_after), nullptr, test::board_endpoint());
    std::optional<test::LoopbackServer> second;
    std::string second_ip;
    if (c.second == Case::Listening) {
      second.emplace(updating_board("1.3.0"), nullptr, test::board_endpoint());
      second_ip = second->host();
    } else {
      // Nothing listens there once this server is gone.
      second_ip = test::LoopbackServer([](test::ServerConnection&) -> asio::awaitable<void> { co_return; }, nullptr,
                                       test::board_endpoint())
                      .host();
    }
    test::LoopbackServer third(updating_board("1.3.0"), nullptr, test::board_endpoint());
    const std::vector<std::string> ips = {first.host(), second_ip, third.host()};

    auto app = std::make_shared<test::RecordingApp>();
    BoardMap boards = new_board_map();
    for (const auto& ip : ips) upsert_board(boards->entries, board_at(ip, ip));
    // All three boards are known and in the given order before the second can be erased.
    ASSERT_EQ(known_update_ips(boards, ips, false), ips);
    if (c.second == Case::Vanished) {
      std::lock_guard lock(boards->mutex);
      boards->entries.erase(second_ip);
    }

    asio::io_context io;
    const UpdateSequenceEnd end = run_until_done(io, run_update_sequence(app, boards, ips, quick()));
    UpdateSequenceEnd expected;
    // updated equals the stop index, since every board before the stop got updated; with no stop
    // it is all three.
    expected.updated = static_cast<unsigned>(c.stop.value_or(ips.size()));
    if (c.stop) {
      expected.stopped_at = ips[*c.stop];
      expected.outcome = c.outcome;
      // Every board after the stop is listed as not started.
      expected.not_started.assign(ips.begin() + static_cast<std::ptrdiff_t>(*c.stop) + 1, ips.end());
    }
    EXPECT_EQ(end, expected);

    const auto events = app->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "update-sequence-finished");
    EXPECT_EQ(events.back().payload, to_json(expected));
    EXPECT_EQ(app->events_named("update-sequence-finished").size(), 1u);
    // In turn: a board is marked "starting" only after the board before it reported.
    std::vector<std::string> reported;
    for (const auto& e : events) {
      if (e.name == "board-update-result") reported.push_back(e.payload["ip"]);
      if (e.name != "boards-updated") continue;
      for (const auto& row : e.payload) {
        if (row["update_state"] != "starting") continue;
        // Position of the board being marked "starting" among the addresses.
        const auto at = std::ranges::find(ips, row["ip"].get<std::string>()) - ips.begin();
        // When a board is marked "starting", exactly the boards before it have reported results.
        EXPECT_EQ(reported, std::vector<std::string>(ips.begin(), ips.begin() + at)) << row["ip"];
      }
    }
    if (c.stop) {
      // When the sequence stops, the third board is never asked anything.
      EXPECT_TRUE(third.requests().empty());
      // Only a stop at the first board also leaves the second untouched.
      if (*c.stop == 0) {
        EXPECT_TRUE(second->requests().empty());
      }
    }
    EXPECT_TRUE(boards->followed_updates.empty());
  }
}

// A rollout on the threads of the process runtime, as the shells run it: never more
// boards running than allowed, one rollout at a time, the data check, and one history
// line per attempt carrying the rollout's start time.
TEST(UpdateRollout, RunsWithinItsLimitsAndWritesEveryAttempt) {
  // Four boards: two plain updates, one showing frame rate 25 and one showing 0 after its update.
  test::LoopbackServer updated_a(updating_board("1.3.0"), nullptr, test::board_endpoint());
  test::LoopbackServer updated_b(updating_board("1.3.0"), nullptr, test::board_endpoint());
  test::LoopbackServer with_data(updating_board("1.3.0", 25.0), nullptr, test::board_endpoint());
  test::LoopbackServer without_data(updating_board("1.3.0", 0.0), nullptr, test::board_endpoint());
  const std::vector<std::string> ips = {updated_a.host(), without_data.host(), with_data.host(), updated_b.host()};

  auto app = std::make_shared<test::RecordingApp>();
  BoardMap boards = new_board_map();
  for (std::size_t i = 0; i < ips.size(); ++i) {
    Board b = board_at(ips[i], "id" + std::to_string(i));
    // The check applies only to boards that were receiving data; the others show none after.
    b.receiving_data = ips[i] == with_data.host() || ips[i] == without_data.host();
    upsert_board(boards->entries, b);
  }
  test::TempDir dir;
  auto history = std::make_shared<UpdateHistory>(dir.path() / kUpdateHistoryFileName);
  auto slot = std::make_shared<RolloutSlot>();
  UpdateTiming timing = quick();
  timing.data_limit = 300ms;
  timing.data_pause = 50ms;
  // At most two running at once, and a budget of four failures, so the single no-data failure does
  // not stop the rollout.
  const RolloutSlot::Request request{.ips = ips, .at_once = 2, .max_failures = 4, .require_data = true};

  // The rollout runs on the runtime's threads, so this thread only waits on futures and sleeps.
  start_runtime();
  auto start = [&] {
    return asio::co_spawn(runtime_executor(), slot->start(app, boards, request, timing, history), asio::use_future)
        .get();
  };
  // A started rollout reports how many boards it will handle. A second start while it runs is
  // refused.
  EXPECT_EQ(start(), Count(4));
  EXPECT_EQ(start(), Count(std::unexpected(std::string("A rollout is running"))));
  // Polls for the finished event for up to 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (app->events_named("update-rollout-finished").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto finished = app->events_named("update-rollout-finished");
  ASSERT_EQ(finished.size(), 1u);
  const Json& end = finished[0].payload;
  EXPECT_EQ(end["updated"], 3);
  EXPECT_EQ(end["failed"], Json::parse(R"([{"ip": ")" + without_data.host() + R"(", "outcome": "no-data"}])"));
  EXPECT_EQ(end["cancelled"], false);
  for (const auto& e : app->events_named("update-rollout-progress")) {
    // No progress event may show more than at_once running, and every one carries the rollout id
    // found in the end event.
    EXPECT_LE(e.payload["running"].get<unsigned>(), 2u) << e.payload;
    EXPECT_EQ(e.payload["rollout"], end["rollout"]);
  }
  // Once the rollout has finished, there is nothing to cancel.
  EXPECT_EQ(slot->cancel(), (std::expected<std::size_t, std::string>(std::unexpected("No rollout running"))));

  const UpdateHistoryPage page = history->read(std::nullopt, 200);
  ASSERT_EQ(page.entries.size(), 4u);
  std::map<std::string, std::string> outcomes;
  // One history line per board, each tagged with the rollout id and the versions before and
  // offered.
  for (const UpdateAttempt& a : page.entries) {
    outcomes[a.ip] = a.outcome;
    EXPECT_EQ(a.rollout, end["rollout"].get<std::int64_t>());
    EXPECT_EQ(a.from_version, "1.2.0");
    EXPECT_EQ(a.to_version, "1.3.0");
  }
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{ips[0], "updated"},
                                                           {ips[1], "no-data"},
                                                           {ips[2], "updated"},
                                                           {ips[3], "updated"}}));
  // The runtime's threads share the board map, so it is read under its mutex.
  std::lock_guard lock(boards->mutex);
  EXPECT_TRUE(boards->followed_updates.empty());
}

}  // namespace
}  // namespace dovra
