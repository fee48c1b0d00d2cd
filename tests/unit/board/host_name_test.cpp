#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "board/board_url.hpp"
#include "board/enrich.hpp"
#include "record/board.hpp"
#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"
#include "support/loopback_server.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

std::string labels_of(std::size_t total) {
  std::string name;
  while (name.size() < total) name += "abcdefg.";
  name.resize(total);
  if (name.back() == '.') name.back() = 'h';
  return name;
}

TEST(ContactableHost, OnlyDottedQuadsAndRfc1123Names) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // Names and addresses that may be contacted.
      {"quorvane.local", true},
      {"bench-7", true},
      {"Board7.lab.example", true},
      {"board.local.", true},  // one final dot: the fully qualified form
      {"xn--bcher-kva.example", true},
      {"xn--d1acpjx3f.xn--p1ai", true},
      {"7seas.local", true},
      {"x1.2b", true},
      {"198.51.100.40", true},
      {std::string(63, 'a') + ".local", true},
      {labels_of(253), true},
      {labels_of(253) + ".", true},
      // Text that would steer a URL or a lookup elsewhere.
      {"x@198.51.100.7:8080/steered?", false},
      {"user@board", false},
      {"board:8080", false},
      {"board/x", false},
      {"board?x", false},
      {"board#x", false},
      {"bo ard", false},
      {"board%2e.local", false},
      {"http://board", false},
      {"board\n", false},
      // Shapes outside the rules.
      {"", false},
      {".", false},
      {"board..local", false},
      {".board", false},
      {"board.local..", false},
      {"-board.local", false},
      {"board-.local", false},
      {"Board_7.lab", false},
      {"b\xC3\xA4rd.local", false},
      {std::string(64, 'a') + ".local", false},
      {labels_of(254), false},
      // What a resolver would read as an address, but is no dotted quad.
      {"10.1.2", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"010.1.1.1", false},
      {"198.51.100.300", false},
      {"fe80::1", false},
      // Addresses that are this computer or nobody.
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contactable_host(c.text), c.ok) << c.text;
    EXPECT_EQ(board_url(c.text, "/system_state").has_value(), c.ok) << c.text;
  }
}

TEST(BoardUrl, HostAndPathStayInTheirPlaces) {
  struct Case {
    const char* host;
    const char* path;
    boost::urls::scheme scheme;
    const char* url;
  };
  const Case cases[] = {
      {"198.51.100.40", "/system_state", boost::urls::scheme::http, "http://198.51.100.40/system_state"},
      {"board-7.local.", "/system_state", boost::urls::scheme::http, "http://board-7.local./system_state"},
      {"198.51.100.40", "/pelrin_ota/start_update", boost::urls::scheme::http,
       "http://198.51.100.40/pelrin_ota/start_update"},
      {"198.51.100.40", "/ws", boost::urls::scheme::ws, "ws://198.51.100.40/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_url(c.host, c.path, c.scheme), c.url) << c.host;
}

// The steered name reaches nobody: neither the listener it points at nor the resolver.
TEST(BoardUrl, ASteeringNameIsNeverContactedOrLookedUp) {
  test::LoopbackServer listener([](test::ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.write(test::http_response(200, "OK", R"({"board_model":"Q1"})"));
  });
  std::atomic<int> lookups{0};
  set_blocking_resolver([&lookups](const std::string&, std::uint16_t) {
    ++lookups;
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(std::unexpected(std::string("no")));
  });
  const std::string port = std::to_string(listener.port());
  for (const std::string& name : {"x@127.0.0.1:" + port + "/steered?", "127.0.0.1:" + port, std::string("x@board.local")}) {
    EXPECT_EQ(test::run_on_runtime(probe_quorvane_at(name, name)), std::nullopt) << name;
  }
  // The same server is reached when asked properly, so its silence above means something.
  HttpRequest control;
  control.url = listener.url("/system_state");
  control.timeout = 5s;
  EXPECT_TRUE(test::run_on_runtime(http_request(std::move(control))));
  set_blocking_resolver({});
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_EQ(listener.requests().size(), 1u);
}

}  // namespace
}  // namespace dovra
