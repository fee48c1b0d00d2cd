#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "discovery/discovery.hpp"
#include "runtime/paced_writer.hpp"
#include "support/announce.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

Board board_at(std::string id, std::string ip) {
  Board b;
  b.id = std::move(id);
  b.ip = std::move(ip);
  return b;
}

std::vector<std::string> scan_messages(const test::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("scan-state")) out.push_back(e.payload.dump());
  return out;
}

TEST(ScanState, JsonLeavesOutAMissingMessage) {
  EXPECT_EQ(to_json(ScanState{false, std::nullopt}).dump(), R"({"scanning":false})");
  EXPECT_EQ(to_json(ScanState{true, std::string(kMsgListening)}).dump(),
            "{\"scanning\":true,\"message\":\"Listening for boards\xE2\x80\xA6\"}");
}

TEST(StaleSweep, RemovesAtOneHundredEightySecondsAndReports) {
  auto boards = new_board_map();
  auto now = MonoClock::now();
  boards->entries["fresh"] = {board_at("fresh", "198.51.100.10"), now - 179900ms};
  boards->entries["stale"] = {board_at("stale", "198.51.100.11"), now - 180s};
  test::RecordingApp app;

  sweep_stale_boards(app, boards, now);
  EXPECT_TRUE(boards->entries.contains("fresh"));
  EXPECT_FALSE(boards->entries.contains("stale"));
  EXPECT_TRUE(scan_messages(app).empty());  // boards remain: no status
  ASSERT_EQ(app.events_named("boards-updated").size(), 1u);

  app.clear_events();
  sweep_stale_boards(app, boards, now);  // nothing to remove: nothing emitted
  EXPECT_TRUE(app.events().empty());

  sweep_stale_boards(app, boards, now + 100ms);  // the last board goes
  EXPECT_TRUE(boards->entries.empty());
  EXPECT_EQ(scan_messages(app), (std::vector<std::string>{"{\"scanning\":true,\"message\":\"Listening for boards\xE2\x80\xA6\"}"}));
  EXPECT_EQ(app.events_named("boards-updated").size(), 1u);

  app.clear_events();
  sweep_stale_boards(app, boards, now + 1h);  // an empty map stays quiet
  EXPECT_TRUE(app.events().empty());
}

TEST(StageEndReport, DependsOnWhetherBoardsAreKnown) {
  auto boards = new_board_map();
  test::RecordingApp app;
  stage_end_report(app, boards);
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "boards-updated");
  EXPECT_EQ(events[1].payload["message"], kMsgListening);

  app.clear_events();
  boards->entries["a"] = {board_at("a", "198.51.100.10"), MonoClock::now()};
  stage_end_report(app, boards);
  events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"scanning":false})");
  EXPECT_EQ(events[1].name, "boards-updated");
}

// The loop itself, with short periods. Probes are broadcast, so this only runs
// inside the private network namespace of the test script.
class DiscoveryLoop : public testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("DOVRA_IN_TEST_NETNS") == nullptr) GTEST_SKIP() << "needs the private network namespace";
    // The loop's mDNS passes must find no daemon (a host's avahi-daemon would browse the
    // real network, and take its 4 s window each time).
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dovra-test/system_bus_socket", 1);
    char tmpl[] = "/tmp/dovra-loop-XXXXXX";
    data_dir_ = ::mkdtemp(tmpl);
    app_ = std::make_shared<test::RecordingApp>(data_dir_);
  }
  void TearDown() override {
    flush_paced_writers();  // a store still alive writes behind
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_);
  }

  // Runs the loop for `duration` on a private context, then destroys the context with
  // everything the loop started on it. A slow build (ThreadSanitizer) stretches the
  // window through DOVRA_TEST_TIME_SCALE.
  void run_loop(DiscoveryTiming timing, std::chrono::milliseconds duration,
                std::function<void(const RescanHandle&, const ProbeHandle&)> during = {},
                std::function<void(std::uint16_t port)> before = {}) {
    duration *= test::time_scale();
    boost::asio::io_context io;
    auto wake = std::make_shared<WakeSignal>(io.get_executor());
    auto [probe, receiver] = new_probe_handle(wake);
    auto rescan = std::make_shared<RescanSignal>(wake);
    auto socket = create_udp_socket(0);
    ASSERT_TRUE(socket) << socket.error();
    if (before) {
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&bound), &size);
      before(ntohs(bound.sin_port));
    }
    boost::asio::co_spawn(io,
                          run_discovery(DiscoveryInputs{app_, boards_, probe, rescan, std::move(*socket),
                                                        std::move(receiver), timing}),
                          boost::asio::detached);
    if (during) {
      io.run_for(duration / 2);
      during(RescanHandle(rescan), probe);
      io.run_for(duration / 2);
    } else {
      io.run_for(duration);
    }
  }

  static DiscoveryTiming idle_timing() {
    DiscoveryTiming t;
    for (auto* period : {&t.stale_sweep, &t.probe_while_empty, &t.mdns_while_empty, &t.refresh, &t.http_while_empty,
                         &t.probe_while_known, &t.mdns_while_known, &t.http_while_known, &t.scan_end_delay}) {
      *period = std::chrono::hours(1);
    }
    return t;
  }

  std::size_t count(std::string_view payload) const {
    std::size_t n = 0;
    for (const auto& s : scan_messages(*app_)) n += s == payload;
    return n;
  }

  std::filesystem::path data_dir_;
  std::shared_ptr<test::RecordingApp> app_;
  BoardMap boards_ = new_board_map();
};

const std::string kMdnsJson = "{\"scanning\":true,\"message\":\"Looking for boards via mDNS\xE2\x80\xA6\"}";
const std::string kFalseJson = R"({"scanning":false})";

TEST_F(DiscoveryLoop, EmptyMapTimersActAndKnownMapTimersDoNot) {
  DiscoveryTiming t = idle_timing();
  t.mdns_while_empty = 100ms;
  t.http_while_known = 100ms;
  t.mdns_while_known = 100ms;
  run_loop(t, 1200ms);
  EXPECT_GE(count(kMdnsJson), 5u);
  EXPECT_EQ(count(kFalseJson), 0u);
}

TEST_F(DiscoveryLoop, KnownMapTimersActAndEmptyMapTimersDoNot) {
  // A board without address or host name: enrichment fails at once without a request.
  boards_->entries["a"] = {board_at("a", ""), MonoClock::now()};
  DiscoveryTiming t = idle_timing();
  t.mdns_while_empty = 100ms;
  t.http_while_known = 100ms;
  // Room for far more than five passes, also on a machine busy with other work.
  run_loop(t, 2400ms);
  EXPECT_EQ(count(kMdnsJson), 0u);
  // One from the opening background scan's report, the rest from the 60 s pass.
  EXPECT_GE(count(kFalseJson), 5u);
}

TEST_F(DiscoveryLoop, StaleSweepRunsOnItsTimer) {
  boards_->entries["a"] = {board_at("a", ""), MonoClock::now() - 3s};
  DiscoveryTiming t = idle_timing();
  t.stale_sweep = 50ms;
  t.stale_after = 2s;
  run_loop(t, 400ms);
  EXPECT_TRUE(boards_->entries.empty());
  // The sweep reports "Listening…" and then the empty list, once; the opening scan's
  // own report (list first, then "Listening…") may come too.
  auto events = app_->events();
  std::size_t sweep_reports = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    sweep_reports += events[i].name == "scan-state" && events[i].payload.value("message", "") == kMsgListening &&
                     events[i + 1].name == "boards-updated" && events[i + 1].payload.empty();
  }
  EXPECT_EQ(sweep_reports, 1u);
}

TEST_F(DiscoveryLoop, RescansWhileBusyCollapseIntoOne) {
  DiscoveryTiming t = idle_timing();
  run_loop(t, 600ms, [](const RescanHandle& rescan, const ProbeHandle&) {
    // Signalled while the loop is not running: one stored wake-up, one rescan.
    rescan.signal();
    rescan.signal();
    rescan.signal();
  });
  // The opening and one rescan, each also announced by the first stage of its background scan.
  EXPECT_EQ(count("{\"scanning\":true,\"message\":\"Checking known boards\xE2\x80\xA6\"}"), 4u);
}

TEST_F(DiscoveryLoop, ABurstOfAnnouncesIsReadInBatchesWithOneListEach) {
  constexpr int kBoards = 200;
  run_loop(idle_timing(), 800ms, {}, [](std::uint16_t port) {
    // Queued before the loop starts, as a burst arriving while it was busy would be.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBoards; ++i) {
      const std::string ip = "198.51.100." + std::to_string(i + 1);
      auto bytes = test::announce_bytes("board-" + std::to_string(i), "Quorvane One", "1.0.0", ip, 137,
                                        {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i)});
      ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(sender);
  });
  EXPECT_EQ(boards_->entries.size(), static_cast<std::size_t>(kBoards));
  // One list per batch read, not one per datagram (which would make 200). Each
  // enrichment result (these addresses answer nothing) adds a list of its own, as many
  // as the time allows on a slow build: only the lists of boards all still pending,
  // which the reads alone make, are counted.
  std::size_t lists_from_reads = 0;
  for (const auto& e : app_->events_named("boards-updated")) {
    lists_from_reads += !e.payload.empty() && std::ranges::all_of(e.payload, [](const Json& board) {
      return board["enrichment_status"] == "pending";
    });
  }
  EXPECT_LT(lists_from_reads, static_cast<std::size_t>(kBoards / 4));
}

TEST(BurstProbes, ThreeRequestsAQuarterSecondApart) {
  boost::asio::io_context io;
  auto wake = std::make_shared<WakeSignal>(io.get_executor());
  auto [probe, receiver] = new_probe_handle(wake);
  DiscoveryTiming t;
  t.burst_gap = 100ms;
  auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, burst_probes(probe, t), boost::asio::detached);
  io.run();
  auto took = std::chrono::steady_clock::now() - started;
  int taken = 0;
  while (receiver.try_take()) ++taken;
  EXPECT_EQ(taken, 3);
  EXPECT_GE(took, 300ms);

  // A closed channel is ignored by the burst.
  { auto gone = std::move(receiver); }
  boost::asio::io_context io2;
  boost::asio::co_spawn(io2, burst_probes(probe, t), boost::asio::detached);
  EXPECT_NO_THROW(io2.run());
}

}  // namespace
}  // namespace dovra
