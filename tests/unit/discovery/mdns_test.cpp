/*
 * Covers mDNS discovery in three stages. Resolved services are turned into IPv4 candidates, and a
 * subset of candidates is chosen for each probe pass. A full scan is then run with no reachable
 * system bus. Candidate building strips trailing dots from host names, keeps IPv4 only, keeps one
 * entry per address in first-heard order, and honours a skip set. Choosing ranks candidates by
 * their probe history, so repeated passes over the same flood reach every address. The scan test
 * redirects the system bus address, points the known-boards store at a private temp directory, and
 * captures stderr to count how often the failure is reported.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/mdns.hpp"

namespace dovra {
namespace {

using boost::asio::ip::make_address;

ResolvedService service(std::string host, std::vector<std::string> addresses) {
  ResolvedService s{std::move(host), {}};
  for (const auto& a : addresses) s.addresses.push_back(make_address(a));
  return s;
}

// Describes one table row: a label, the resolved events fed in order, the addresses to skip, and
// the expected candidates as (address, host name) pairs.
struct CandidateCase {
  const char* what;
  std::vector<ResolvedService> events;
  std::set<std::string> skip;
  std::vector<MdnsCandidate> expected;
};

TEST(MdnsCandidates, BuiltFromResolvedEvents) {
  const std::vector<CandidateCase> cases = {
      {"final full stop removed", {service("board-1.local.", {"198.51.100.10"})}, {},
       {{"198.51.100.10", "board-1.local"}}},
      {"several final full stops removed", {service("board-1.local...", {"198.51.100.10"})}, {},
       {{"198.51.100.10", "board-1.local"}}},
      {"IPv6 next to IPv4 gives the IPv4 one",
       {service("board-1.local", {"fe80::1", "198.51.100.10", "2001:db8::5"})}, {},
       {{"198.51.100.10", "board-1.local"}}},
      {"IPv6 only gives nothing", {service("board-1.local", {"fe80::1"})}, {}, {}},
      {"two services on one address: the first host name wins",
       {service("first.local", {"198.51.100.10"}), service("second.local", {"198.51.100.10"})}, {},
       {{"198.51.100.10", "first.local"}}},
      {"addresses in the order first heard",
       {service("a.local", {"198.51.100.12", "198.51.100.11"}), service("b.local", {"198.51.100.10"})}, {},
       {{"198.51.100.12", "a.local"}, {"198.51.100.11", "a.local"}, {"198.51.100.10", "b.local"}}},
      {"addresses in the skip set are dropped",
       {service("a.local", {"198.51.100.10", "198.51.100.11"})}, {"198.51.100.10"},
       {{"198.51.100.11", "a.local"}}},
      {"this computer, nobody and everybody are no candidates",
       {service("a.local", {"127.0.0.1", "0.0.0.0", "224.0.0.251", "255.255.255.255", "198.51.100.11"})}, {},
       {{"198.51.100.11", "a.local"}}},
  };
  // All events of a case go into one vector, so candidates already added by earlier events are
  // what make a repeated address keep its first host name.
  for (const CandidateCase& c : cases) {
    std::vector<MdnsCandidate> candidates;
    for (const auto& e : c.events) add_mdns_candidates(candidates, e, c.skip);
    EXPECT_EQ(candidates, c.expected) << c.what;
  }
}

// Maps a host number h to address 198.51.100.h and name hh.local, so the expected choices can be
// written as plain numbers.
std::vector<MdnsCandidate> numbered(std::vector<int> hosts) {
  std::vector<MdnsCandidate> out;
  for (int h : hosts) out.push_back({"198.51.100." + std::to_string(h), "h" + std::to_string(h) + ".local"});
  return out;
}

TEST(MdnsCandidates, ChosenForAPass) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::vector<int> heard;
    std::vector<std::pair<int, std::chrono::seconds>> probed;  // host, probed that long after t0
    std::size_t limit;
    std::vector<int> chosen;
  };
  // Worked example for "among the probed": the probe times are 10 at 9 s, 11 at 1 s and 12 at 5 s,
  // so the oldest probe comes first and the order is 11, 12, 10. In "never probed before probed",
  // 12 was probed, so with limit 2 the never-probed 11 and 10 come first, latest heard first.
  const Case cases[] = {
      {"a few, none probed: all, most recently heard first", {10, 11, 12}, {}, 32, {12, 11, 10}},
      {"more than the limit: the latest heard", {10, 11, 12, 13, 14}, {}, 2, {14, 13}},
      {"never probed before probed, however late heard", {10, 11, 12}, {{12, 5s}}, 2, {11, 10}},
      {"among the probed, the longest ago first", {10, 11, 12}, {{10, 9s}, {11, 1s}, {12, 5s}}, 3, {11, 12, 10}},
      {"nothing heard", {}, {{10, 1s}}, 32, {}},
  };
  for (const Case& c : cases) {
    MdnsProbeTimes probed;
    // Each probe time is stored as t0 plus the offset, so only the relative order of the offsets
    // matters.
    for (const auto& [host, after] : c.probed) probed["198.51.100." + std::to_string(host)] = t0 + after;
    EXPECT_EQ(choose_mdns_candidates(numbered(c.heard), probed, c.limit), numbered(c.chosen)) << c.what;
  }
}

// A flood of 100 candidates heard the same way every pass: each is probed within four passes.
TEST(MdnsCandidates, EveryCandidateGetsItsTurn) {
  std::vector<int> hosts;
  for (int h = 10; h < 110; ++h) hosts.push_back(h);
  const auto heard = numbered(hosts);
  MdnsProbeTimes probed;
  auto now = std::chrono::steady_clock::now();
  // Each pass takes exactly kMdnsProbesPerPass candidates. Reaching all 100 addresses within four
  // passes shows that probed addresses move behind those not yet probed.
  for (int pass = 0; pass < 4; ++pass) {
    const auto chosen = choose_mdns_candidates(heard, probed, kMdnsProbesPerPass);
    EXPECT_EQ(chosen.size(), kMdnsProbesPerPass);
    // Every chosen address gets a time 1 ms later than the one before, so no two probe times tie
    // and their order is well defined.
    for (const auto& c : chosen) probed[c.ip] = now += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(probed.size(), heard.size());
}

// Without a reachable system bus (and so without avahi-daemon) a scan finds nothing
// at once, touches neither the map nor the known-boards file, and the reason is
// written once per run, not once per scan.
TEST(MdnsScan, WithoutTheDaemonFindsNothingAndSaysSoOnce) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dovra-test/system_bus_socket", 1);
  // The process id in the directory name keeps concurrent runs of the test from sharing a
  // known-boards file.
  const auto dir = std::filesystem::temp_directory_path() / ("dovra-mdns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  KnownBoardsStore known;
  // Provides only a data directory, to the known-boards store; emitting, opening links and
  // clipboard writes do nothing and report success.
  struct DirApp : AppHandle {
    std::filesystem::path dir;
    void emit(std::string_view, const Json&) override {}
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return dir; }
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
    std::expected<void, std::string> write_clipboard(const std::string&) override { return {}; }
  } app;
  app.dir = dir;
  // Puts the known-boards file under the temp directory, where the test later checks that it was
  // never created.
  known.init_from_app(app);
  BoardMap boards = new_board_map();

  // Stderr is captured so the failure report can be counted after the io_context finishes.
  testing::internal::CaptureStderr();
  boost::asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(
      io,
      [boards, known]() -> boost::asio::awaitable<std::size_t> {
        std::set<std::string> skip;
        auto found = co_await scan_mdns_boards(skip);
        co_await merge_mdns_boards(boards, known);
        co_await merge_mdns_boards(boards, known);
        co_return found.size();
      },
      boost::asio::use_future);
  // This run returns once the spawned coroutine completes, since nothing else is queued.
  io.run();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(done.get(), 0u);
  // A failed bus connection must end the scan immediately, not after waiting out the browse
  // window.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kMdnsBrowseWindow);
  EXPECT_EQ(board_count(boards), 0u);
  EXPECT_FALSE(std::filesystem::exists(*known.path()));
  std::istringstream lines(err);
  std::vector<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.push_back(line);
  // This is an ASSERT rather than an EXPECT, because it stops the test before reported[0] is read
  // when nothing was written.
  ASSERT_EQ(reported.size(), 1u) << err;
  EXPECT_TRUE(reported[0].starts_with("mDNS: browsing unavailable: ")) << reported[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovra
