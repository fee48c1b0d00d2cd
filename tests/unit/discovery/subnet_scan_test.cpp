/*
 * Exercises local network sweeping in four areas. Neighbour addresses come from an arp tool found
 * on PATH, with a fallback second run, a time limit and a thread of their own. Interface addresses
 * are turned into subnets to sweep, and each subnet is turned into its host list. A list of
 * addresses is then probed over HTTP on port 80. The ArpNeighborIps fixture replaces PATH with a
 * temp directory holding a shell script written for each case. The probe tests need a private
 * network namespace where a loopback server answers on every 127.x address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "board/board_testing.hpp"
#include "discovery/subnet_scan.hpp"
#include "support/loopback_server.hpp"

namespace dovra {
namespace {

Ipv4 v4(const char* text) { return boost::asio::ip::make_address_v4(text); }

// Converts addresses to text so a failed comparison prints readable addresses.
std::vector<std::string> texts(const std::vector<Ipv4>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

// A stand-in "arp" on the search path, written per case.
class ArpNeighborIps : public testing::Test {
protected:
  // The search path becomes only the temp directory, so the scripted arp is the only one found.
  // For the same reason, the scripts call sleep by its full path.
  void SetUp() override {
    char tmpl[] = "/tmp/dovra-arp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  // Restores the saved search path and removes the temp directory with any script in it.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Writes a shell script named arp with the given body, and owner_all makes it executable.
  void tool(const std::string& body) {
    auto path = dir_ / "arp";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(ArpNeighborIps, ReadsTheToolAndFallsBackToTheSecondRun) {
  struct Case {
    const char* name;
    const char* script;  // empty: no tool at all
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first run; exit status and standard error ignored",
       "echo '? (10.0.0.10) at 02:00:00:00:00:0a [ether] on eth0'\necho '? (10.0.0.2) at <incomplete> on eth0'\n"
       "echo 'arp: noise (10.9.9.9)' >&2\nexit 1\n",
       {"10.0.0.2", "10.0.0.10"}},
      {"second run when the first lists nothing",
       "[ \"$1\" = -a ] && echo 'gateway (10.0.0.3) at 02:00:00:00:00:03 [ether] on eth0'\nexit 0\n",
       {"10.0.0.3"}},
      {"no tool", "", {}},
  };
  for (const auto& c : cases) {
    // The old script is removed before every case, so the "no tool" case really has no arp on the
    // path.
    std::filesystem::remove(dir_ / "arp");
    if (*c.script != '\0') tool(c.script);
    EXPECT_EQ(texts(arp_neighbor_ips()), c.expected) << c.name;
  }
}

TEST_F(ArpNeighborIps, AToolThatHangsIsStoppedAndWhatItPrintedCounts) {
  // exec turns the shell into the sleeping process after the line has been printed, so the tool
  // hangs for 30 s with its output already written.
  tool("echo '? (10.0.0.4) at 02:00:00:00:00:04 [ether] on eth0'\nexec /bin/sleep 30\n");
  std::vector<Ipv4> found;
  // The limit is 300 ms. The elapsed time must be at least that, showing the tool was waited for,
  // and well under the 30 s sleep, showing it was stopped.
  auto took = test::time_of([&] { found = arp_neighbor_ips(std::chrono::milliseconds(300)); });
  EXPECT_EQ(texts(found), std::vector<std::string>{"10.0.0.4"});
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The tool runs on a thread of its own: a runtime with one thread keeps serving
// its timers while the tool takes its time.
TEST_F(ArpNeighborIps, TheToolDoesNotHoldARuntimeThread) {
  tool("/bin/sleep 0.6\necho '? (10.0.0.5) at 02:00:00:00:00:05 [ether] on eth0'\n");
  // The concurrency hint of 1 makes this a one-thread runtime, so a blocking tool call would
  // starve the ticker.
  asio::io_context io(1);
  int ticks = 0;
  auto ticker = [&ticks]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  asio::co_spawn(io, ticker(), asio::detached);
  auto found = asio::co_spawn(io, read_arp_neighbors(std::chrono::seconds(5)), asio::use_future);
  while (found.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(texts(found.get()), std::vector<std::string>{"10.0.0.5"});
  EXPECT_GE(ticks, 5);  // about 12 in 0.6 s; none if the tool held the only thread
}

TEST(SubnetsOf, InterfaceTable) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<LocalSubnet> expected;
  };
  auto iface = [](const char* address, const char* mask) {
    return InterfaceAddress{.ipv4 = true, .address = v4(address), .netmask = v4(mask)};
  };
  const InterfaceAddress ipv6{.ipv4 = false, .address = {}, .netmask = {}};
  const std::vector<Case> cases = {
      {"a /24", {iface("192.168.1.23", "255.255.255.0")}, {{v4("192.168.1.23"), v4("192.168.1.0"), 24}}},
      {"a /16 keeps its prefix", {iface("10.1.2.3", "255.255.0.0")}, {{v4("10.1.2.3"), v4("10.1.0.0"), 16}}},
      {"a /28 is swept as its /24",
       {iface("192.168.1.70", "255.255.255.240")},
       {{v4("192.168.1.70"), v4("192.168.1.0"), 24}}},
      {"a /32 point-to-point address is swept as its /24",
       {iface("203.0.113.9", "255.255.255.255")},
       {{v4("203.0.113.9"), v4("203.0.113.0"), 24}}},
      {"a mask with a hole is a /24", {iface("10.9.8.7", "255.0.255.0")}, {{v4("10.9.8.7"), v4("10.9.8.0"), 24}}},
      {"a zero mask is /0", {iface("10.9.8.7", "0.0.0.0")}, {{v4("10.9.8.7"), v4("0.0.0.0"), 0}}},
      {"a 198.18.0.0/15-style network keeps its prefix",
       {iface("198.18.4.5", "255.254.0.0")},
       {{v4("198.18.4.5"), v4("198.18.0.0"), 15}}},
      {"the first address on a network wins",
       {iface("198.51.100.2", "255.255.255.0"), iface("198.51.100.3", "255.255.255.128")},
       {{v4("198.51.100.2"), v4("198.51.100.0"), 24}}},
      {"same network, different prefix, are both kept",
       {iface("10.0.0.1", "255.255.0.0"), iface("10.0.0.2", "255.255.255.0")},
       {{v4("10.0.0.1"), v4("10.0.0.0"), 16}, {v4("10.0.0.2"), v4("10.0.0.0"), 24}}},
      {"loopback, link-local, 0.0.0.0 and IPv6 are skipped; order kept",
       {iface("127.0.0.1", "255.0.0.0"), iface("169.254.10.20", "255.255.0.0"), iface("0.0.0.0", "255.255.255.0"),
        ipv6, iface("203.0.113.2", "255.255.255.0"), iface("198.51.100.2", "255.255.255.0")},
       {{v4("203.0.113.2"), v4("203.0.113.0"), 24}, {v4("198.51.100.2"), v4("198.51.100.0"), 24}}},
  };
  for (const auto& c : cases) EXPECT_EQ(subnets_of(c.interfaces), c.expected) << c.name;
  // The subnet text is the network address and prefix, not the interface's own address.
  EXPECT_EQ(subnet_text({v4("192.168.1.23"), v4("192.168.1.0"), 24}), "192.168.1.0/24");
}

TEST(SubnetHostIps, HostListsBySize) {
  // The hosts of a /24 are .1 through .254, which is 254 addresses. Leaving out the interface's
  // own .23 gives 253, in ascending order.
  auto hosts = subnet_host_ips({v4("192.168.1.23"), v4("192.168.1.0"), 24});
  ASSERT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front(), v4("192.168.1.1"));
  EXPECT_EQ(hosts.back(), v4("192.168.1.254"));
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), v4("192.168.1.23")), 0);
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));

  auto half = subnet_host_ips({v4("10.0.0.200"), v4("10.0.0.128"), 25});
  ASSERT_EQ(half.size(), 125u);
  EXPECT_EQ(half.front(), v4("10.0.0.129"));
  EXPECT_EQ(half.back(), v4("10.0.0.254"));

  // Prefixes shorter than 24 (/16, /23, /0) give no hosts, and so do /31 and /32.
  EXPECT_TRUE(subnet_host_ips({v4("10.1.2.3"), v4("10.1.0.0"), 16}).empty());
  EXPECT_TRUE(subnet_host_ips({v4("10.1.2.3"), v4("10.1.2.0"), 23}).empty());
  EXPECT_TRUE(subnet_host_ips({v4("10.1.2.3"), v4("0.0.0.0"), 0}).empty());
  EXPECT_TRUE(subnet_host_ips({v4("10.1.2.3"), v4("10.1.2.2"), 31}).empty());
  EXPECT_TRUE(subnet_host_ips({v4("10.1.2.3"), v4("10.1.2.3"), 32}).empty());
  EXPECT_EQ(texts(subnet_host_ips({v4("10.1.2.1"), v4("10.1.2.0"), 30})), std::vector<std::string>{"10.1.2.2"});
}

// Boards answer on port 80 of loopback addresses, so this needs the private namespace.
class ProbeIpList : public testing::Test {
protected:
  void SetUp() override {
    // The test is skipped unless DOVRA_IN_TEST_NETNS is set, since binding port 80 on every
    // loopback address needs that namespace.
    if (std::getenv("DOVRA_IN_TEST_NETNS") == nullptr) GTEST_SKIP() << "needs the private network namespace";
  }
};

TEST_F(ProbeIpList, ResultsFollowTheInputOrderAndSkipTheSkipSet) {
  std::mutex mutex;
  std::map<std::string, int> asked;
  test::LoopbackServer server(
      [&](test::ServerConnection& c) -> asio::awaitable<void> {
        const std::string at = c.local_address().to_string();
        co_await c.read_request();
        {
          std::lock_guard lock(mutex);
          ++asked[at];
        }
        if (at == "127.0.0.11") co_await sleep_for(std::chrono::milliseconds(100));  // answers last
        if (at == "127.0.0.14") {
          co_await c.write(test::http_response(200, "OK", R"({"name":"printer"})"));
          co_return;
        }
        co_await c.write(test::http_response(200, "OK", R"({"board_model":"Quorvane One"})"));
      },
      nullptr, {asio::ip::make_address("0.0.0.0"), 80});

  std::vector<Ipv4> ips = {v4("127.0.0.11"), v4("127.0.0.14"), v4("127.0.0.13"), v4("127.0.0.15"), v4("127.0.0.12")};
  for (const Ipv4& ip : ips) allow_test_board_address(ip.to_string());
  auto found = test::run_on_runtime(probe_ip_list(ips, {"127.0.0.15"}));
  std::vector<std::string> order;
  for (const Board& b : found) order.push_back(b.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.11", "127.0.0.13", "127.0.0.12"}));
  // Boards found by address get an id of "mdns-" plus the IP, and the IP also serves as their host
  // name.
  EXPECT_EQ(found.front().id, "mdns-127.0.0.11");
  EXPECT_EQ(found.front().hostname, "127.0.0.11");
  std::lock_guard lock(mutex);
  // A skipped address is never contacted at all, not just left out of the result.
  EXPECT_FALSE(asked.contains("127.0.0.15"));
  EXPECT_EQ(asked["127.0.0.11"], 1);

  // Empty input, and input where every address is skipped, both give an empty result.
  EXPECT_TRUE(test::run_on_runtime(probe_ip_list({}, {})).empty());
  EXPECT_TRUE(test::run_on_runtime(probe_ip_list({v4("127.0.0.11")}, {"127.0.0.11"})).empty());
}

TEST_F(ProbeIpList, AtMostFortyEightProbesAtOnce) {
  // Every host holds its connection: the first 48 probes occupy every permit until
  // their 400 ms limit, so no further connection can come in before that.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  test::LoopbackServer server(
      [&](test::ServerConnection& c) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mutex);
          accepted.push_back(std::chrono::steady_clock::now());
        }
        co_await c.hold();
      },
      nullptr, {asio::ip::make_address("0.0.0.0"), 80});

  std::vector<Ipv4> ips;
  for (std::uint32_t n = 1; n <= 100; ++n) ips.emplace_back(v4("127.0.1.0").to_uint() + n);
  for (const Ipv4& ip : ips) allow_test_board_address(ip.to_string());
  // Held connections never answer, so no board is found and each probe ends at its time limit.
  EXPECT_TRUE(test::run_on_runtime(probe_ip_list(ips, {})).empty());

  std::lock_guard lock(mutex);
  ASSERT_EQ(accepted.size(), 100u);
  // The times are sorted so that accepted[48], the 49th arrival, can be compared with the
  // earliest.
  std::sort(accepted.begin(), accepted.end());
  // The 49th connection waits for a permit, that is for the first probe's 400 ms limit
  // (less the time that probe took to connect, which a loaded machine stretches).
  EXPECT_GE(accepted[48] - accepted[0], std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace dovra
