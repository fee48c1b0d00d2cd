/*
 * Checks the health text each discovery method reports: presence probing, mDNS, LLDP capture, ARP,
 * subnet sweeping and default-host lookup. In each test, a report or result goes into a `*_status`
 * function, and the returned MethodStatus is compared on its works flag, summary and advice.
 * Table-driven cases share `expect_status`, and the helpers `presence`, `capture` and `device`
 * fill in defaults so a case spells out only what differs. The last test swaps the process-wide
 * blocking resolver through `ResolverHook`, with one scoped block per hook so each is cleared
 * before the next is installed, and drives `resolve_default_host` on the test runtime.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/discovery_status.hpp"
#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// What a MethodStatus should say; advice is matched as a substring, so a case names only the
// telling part of a long advice sentence.
struct Expected {
  bool works;
  std::string summary;
  std::string advice_has;  // empty: no advice at all
};

// Compares one status with its expectation and tags every failure with the case label. An empty
// advice_has requires the advice to be exactly empty, otherwise only that it contains the
// fragment; on a miss the full advice is printed.
void expect_status(const MethodStatus& s, const Expected& e, const std::string& label) {
  EXPECT_EQ(s.works, e.works) << label;
  EXPECT_EQ(s.summary, e.summary) << label;
  if (e.advice_has.empty()) {
    EXPECT_EQ(s.advice, "") << label;
  } else {
    EXPECT_NE(s.advice.find(e.advice_has), std::string::npos) << label << ": " << s.advice;
  }
}

// Builds a PresenceReport from positional counters; receive_buffer defaults to
// kWantedReceiveBuffer, so only cases that pass a smaller value exercise the small-queue advice.
PresenceReport presence(bool listening, std::uint64_t sent, std::uint64_t failed, std::uint64_t heard,
                        std::string error = {}, std::string discovery_error = {},
                        std::uint64_t receive_buffer = kWantedReceiveBuffer) {
  PresenceReport r;
  r.receive_buffer = receive_buffer;
  r.listening = listening;
  r.probes_sent = sent;
  r.probes_failed = failed;
  r.announces_heard = heard;
  r.last_send_error = std::move(error);
  r.discovery_error = std::move(discovery_error);
  return r;
}

// A report that is not listening means stopped when it carries a discovery error and starting when
// it does not; a bound socket whose probes all failed is not working.
TEST(DiscoveryStatus, Presence) {
  struct Case {
    const char* what;
    PresenceReport report;
    Expected expected;
  };
  // Counts are singular at 1 ("1 probe sent, 1 announce heard") and plural otherwise, and failed
  // sends add their count and the last send error to the summary.
  const Case cases[] = {
      {"discovery ended", presence(false, 0, 0, 0, "", "Bad file descriptor"),
       {false, "Discovery has stopped: Bad file descriptor.", "Restart Quorvane Dovra."}},
      {"no broadcast route", presence(true, 0, 3, 0, "Network is unreachable"),
       {false, "UDP port 2405 is bound, but no probe could be sent: Network is unreachable.", "default route"}},
      {"probes but no answer", presence(true, 5, 0, 0),
       {true, "UDP port 2405 is bound; 5 probes sent, 0 announces heard.", "Add such a board by its address."}},
      {"one of each, one failed send", presence(true, 1, 1, 1, "No buffer space available"),
       {true,
        "UDP port 2405 is bound; 1 probe sent, 1 announce heard. 1 probe could not be sent: No buffer space available.",
        ""}},
      {"starting", presence(false, 0, 0, 0), {true, "Discovery is starting.", ""}},
      // Debian's default limit: twice net.core.rmem_max of 212992 bytes.
      {"a queue too small for a fleet's burst", presence(true, 2, 0, 2, "", "", 425984),
       {true, "UDP port 2405 is bound; 2 probes sent, 2 announces heard.",
        "queue 416 KiB, about 416 announces at once; in a larger fleet, announces that arrive together are lost. "
        "Raise the limit with sudo sysctl -w net.core.rmem_max=2097152"}},
      {"no answer and a small queue: both said", presence(true, 5, 0, 0, "", "", 425984),
       {true, "UDP port 2405 is bound; 5 probes sent, 0 announces heard.",
        "Add such a board by its address. The system lets the presence socket queue 416 KiB"}},
  };
  for (const auto& c : cases) expect_status(presence_status(c.report), c.expected, c.what);

  // The details are checked as JSON: with the default buffer, receive_buffer equals
  // receive_buffer_wanted, and the send error "x" does not appear in them.
  const MethodStatus s = presence_status(presence(true, 7, 2, 4, "x"));
  EXPECT_EQ(s.method, "presence");
  EXPECT_EQ(s.details.dump(),
            R"({"port":2405,"listening":true,"probes_sent":7,"probes_failed":2,"announces_heard":4,)"
            R"("receive_buffer":4194304,"receive_buffer_wanted":4194304})");
}

// Feeds PresenceCounters the events a presence loop records and expects the same report the helper
// builds: two successful probes count as sent, the failed one only as failed, and its message
// becomes last_send_error.
TEST(DiscoveryStatus, PresenceCountersCountWhatTheLoopReports) {
  PresenceCounters counters;
  counters.set_listening();
  // An expected value holding nothing (`{}`) records a successful send.
  counters.record_probe({});
  counters.record_probe(std::unexpected(std::string("Network is unreachable")));
  counters.record_probe({});
  counters.record_announces(3);
  // 425984 bytes is reported as 416 KiB (425984 / 1024) in the small-queue advice above.
  counters.set_receive_buffer(425984);
  EXPECT_EQ(counters.report(), presence(true, 2, 1, 3, "Network is unreachable", "", 425984));
}

// mdns_status takes either the daemon's version text or an error; the version is echoed in
// parentheses, and an error yields a not-working status whose advice enables the daemon.
TEST(DiscoveryStatus, Mdns) {
  expect_status(mdns_status(std::string("avahi 0.8")), {true, "avahi-daemon is running (avahi 0.8).", ""}, "running");
  expect_status(mdns_status(std::unexpected(std::string("Daemon not running"))),
                {false, "avahi-daemon cannot be reached: Daemon not running.", "systemctl enable --now avahi-daemon"},
                "not running");
}

// Builds a capture snapshot; problem carries an overall failure, such as having no interface to
// listen on.
CaptureStatus::Snapshot capture(bool started, std::vector<CaptureStatus::Device> devices, std::string problem = {}) {
  CaptureStatus::Snapshot s;
  s.started = started;
  s.devices = std::move(devices);
  s.problem = std::move(problem);
  return s;
}

// Builds one device entry; error holds the failure text for a device that is not capturing.
CaptureStatus::Device device(std::string name, bool capturing, std::string error = {}) {
  CaptureStatus::Device d;
  d.name = std::move(name);
  d.capturing = capturing;
  d.error = std::move(error);
  return d;
}

// lldp_status combines the snapshot with the optional path of the capture helper: the path appears
// in the setcap advice when known, and its absence turns that advice into installing the package.
TEST(DiscoveryStatus, Lldp) {
  const std::string helper = "/usr/libexec/quorvane-dovra/dovra-capture";
  // A permission refusal gets setcap or install advice, while any other device error, such as the
  // interface going down, gets restart advice.
  const std::string refused = "eth0: You don't have permission to capture on that device (socket: Operation not permitted)";
  struct Case {
    const char* what;
    CaptureStatus::Snapshot capture;
    std::optional<std::string> helper;
    Expected expected;
  };
  // works stays true while some device still captures, as in the one-of-two case; it is false when
  // no device captures or none exists.
  const Case cases[] = {
      {"before the listener starts", capture(false, {}), helper, {true, "Listening starts 3 seconds after start-up.", ""}},
      {"no device", capture(true, {}, "no suitable network interface"), helper,
       {false, "There is no network interface to listen on: no suitable network interface.", "Connect"}},
      {"two devices", capture(true, {device("eth0", true), device("eth1", true)}), helper,
       {true, "Listening on eth0 and eth1.", ""}},
      {"one of two refused", capture(true, {device("eth0", true), device("wlan0", false, "wlan0: Operation not permitted")}),
       helper, {true, "Listening on eth0. Not on wlan0 (wlan0: Operation not permitted).", "sudo setcap"}},
      {"refused, helper installed", capture(true, {device("eth0", false, refused)}), helper,
       {false, "Not permitted to capture on eth0 (" + refused + ").",
        "sudo setcap cap_net_raw=ep " + helper + "."}},
      {"refused, no helper", capture(true, {device("eth0", false, refused)}), std::nullopt,
       {false, "Not permitted to capture on eth0 (" + refused + ").", "Install the quorvane-dovra package"}},
      {"stopped for another reason", capture(true, {device("eth0", false, "eth0: The interface went down")}), helper,
       {false, "Listening stopped on eth0 (eth0: The interface went down).", "Restart Quorvane Dovra"}},
  };
  for (const auto& c : cases) expect_status(lldp_status(c.capture, c.helper), c.expected, c.what);
}

// arp_status takes the tool found on PATH and the tool found at its installed location; the three
// calls cover found on PATH, installed but off PATH, and not installed.
TEST(DiscoveryStatus, Arp) {
  expect_status(arp_status(std::string("/usr/sbin/arp"), std::string("/usr/sbin/arp")),
                {true, "Reads the neighbour table with /usr/sbin/arp.", ""}, "on the path");
  // An ordinary user's search path lacks /usr/sbin, where Debian installs the tool.
  expect_status(arp_status(std::nullopt, std::string("/usr/sbin/arp")),
                {false,
                 "The arp tool is installed as /usr/sbin/arp, which is not on the search path (PATH), so the "
                 "neighbour table is not read.",
                 "Start Quorvane Dovra with /usr/sbin in PATH."},
                "outside the path");
  expect_status(arp_status(std::nullopt, std::nullopt),
                {false, "The arp tool is not installed, so the neighbour table is not read.", "apt install net-tools"},
                "missing");
}

TEST(DiscoveryStatus, Subnets) {
  // LocalSubnet is built from the interface address, the network address and the prefix length.
  auto subnet = [](const char* ip, const char* network, std::uint8_t prefix) {
    return LocalSubnet{boost::asio::ip::make_address_v4(ip), boost::asio::ip::make_address_v4(network), prefix};
  };
  const auto lab = subnet("198.51.100.2", "198.51.100.0", 24);
  const auto wide = subnet("203.0.113.2", "203.0.0.0", 16);
  struct Case {
    const char* what;
    std::vector<LocalSubnet> subnets;
    Expected expected;
    const char* details;
  };
  const Case cases[] = {
      {"one /24", {lab}, {true, "Sweeps 198.51.100.0/24.", ""}, R"({"swept":["198.51.100.0/24"],"skipped":[]})"},
      {"a /24 and a /16", {lab, wide},
       {true, "Sweeps 198.51.100.0/24. Skips 203.0.0.0/16: wider than /24.", "by its address"},
       R"({"swept":["198.51.100.0/24"],"skipped":["203.0.0.0/16"]})"},
      {"only a /16", {wide}, {false, "Skips 203.0.0.0/16: wider than /24.", "by its address"},
       R"({"swept":[],"skipped":["203.0.0.0/16"]})"},
      {"nothing", {}, {false, "There is no IPv4 network to sweep.", "Connect"}, R"({"swept":[],"skipped":[]})"},
  };
  for (const auto& c : cases) {
    const MethodStatus s = subnets_status(c.subnets);
    expect_status(s, c.expected, c.what);
    EXPECT_EQ(s.details.dump(), c.details) << c.what;
  }
}

TEST(DiscoveryStatus, DefaultHost) {
  expect_status(default_host_status("quorvane.local", std::vector<std::string>{"198.51.100.40", "198.51.100.41"}),
                {true, "quorvane.local resolves to 198.51.100.40 and 198.51.100.41.", ""}, "resolves");
  // The summary keeps only the text after the resolver's "could not resolve <host>: " prefix, so
  // the host name is not repeated.
  expect_status(default_host_status("quorvane.local",
                                    std::unexpected(std::string("could not resolve quorvane.local: Name or service not known"))),
                {false, "quorvane.local does not resolve: Name or service not known.", "add it by its address"},
                "does not resolve");
}

// Installs a replacement blocking resolver for its lifetime and clears the hook with an empty
// resolver on destruction, so one test's fake never reaches another.
class ResolverHook {
public:
  explicit ResolverHook(BlockingResolver resolver) { set_blocking_resolver(std::move(resolver)); }
  ~ResolverHook() { set_blocking_resolver({}); }
};

TEST(DiscoveryStatus, DefaultHostLookupIsBoundedAndListsEachAddressOnce) {
  using tcp = boost::asio::ip::tcp;
  {
    // The fake returns the same IPv4 endpoint twice plus an IPv6 one; the expected list keeps one
    // copy of each address in first-seen order and drops the port.
    ResolverHook hook([](const std::string& host, std::uint16_t port) -> std::expected<std::vector<tcp::endpoint>, std::string> {
      EXPECT_EQ(host, "board.test");
      const auto a = boost::asio::ip::make_address("198.51.100.40");
      return std::vector<tcp::endpoint>{{a, port}, {a, port}, {boost::asio::ip::make_address("2001:db8::40"), port}};
    });
    // resolve_default_host is a coroutine, run to completion on the test runtime.
    auto found = test::run_on_runtime(resolve_default_host("board.test"));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::vector<std::string>{"198.51.100.40", "2001:db8::40"}));
  }
  {
    // This fake blocks for 2 s, far beyond the limit the expected error names (400 ms).
    ResolverHook hook([](const std::string&, std::uint16_t) -> std::expected<std::vector<tcp::endpoint>, std::string> {
      std::this_thread::sleep_for(2s);
      return std::unexpected(std::string("late"));
    });
    const auto started = std::chrono::steady_clock::now();
    auto found = test::run_on_runtime(resolve_default_host("slow.test"));
    // Returning in under 1500 ms, scaled by test::time_scale(), shows the wait is cut short
    // instead of lasting the fake's full 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms * test::time_scale());
    // The fake's own "late" error never arrives; the timeout message is the result.
    EXPECT_EQ(found, (std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string("no answer within 400 ms")))));
  }
}

}  // namespace
}  // namespace dovra
