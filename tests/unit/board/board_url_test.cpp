/*
 * Tests board_url, which puts a host and a path under a scheme into a URL. It also tests
 * probe_quorvane_at, which must neither request nor resolve a name that carries user info, a port
 * or a path. A counting resolver that always fails is installed through set_blocking_resolver. A
 * plain request to the same loopback listener then shows that the listener does answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "board/board_url.hpp"
#include "board/enrich.hpp"
#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"
#include "support/loopback_server.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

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
  // The trailing dot of a fully qualified name is kept as given.
  for (const auto& c : cases) EXPECT_EQ(board_url(c.host, c.path, c.scheme), c.url) << c.host;
}

// The steered name reaches nobody: neither the listener it points at nor the resolver.
TEST(BoardUrl, ASteeringNameIsNeverContactedOrLookedUp) {
  test::LoopbackServer listener([](test::ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.write(test::http_response(200, "OK", R"({"board_model":"Q1"})"));
  });
  std::atomic<int> lookups{0};
  // Each lookup is counted and always fails, so any lookup shows up in the count.
  set_blocking_resolver([&lookups](const std::string&, std::uint16_t) {
    ++lookups;
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(std::unexpected(std::string("no")));
  });
  const std::string port = std::to_string(listener.port());
  // These three names cover user info with a port and a path, an address with a port, and user
  // info before a name.
  for (const std::string& name : {"x@127.0.0.1:" + port + "/steered?", "127.0.0.1:" + port, std::string("x@board.local")}) {
    EXPECT_EQ(test::run_on_runtime(probe_quorvane_at(name, name)), std::nullopt) << name;
  }
  // The same server is reached when asked properly, so its silence above means something.
  HttpRequest control;
  control.url = listener.url("/system_state");
  control.timeout = 5s;
  EXPECT_TRUE(test::run_on_runtime(http_request(std::move(control))));
  // Setting an empty resolver puts the default lookup back for later tests.
  set_blocking_resolver({});
  EXPECT_EQ(lookups.load(), 0);
  // Exactly one request reached the listener: the control request.
  EXPECT_EQ(listener.requests().size(), 1u);
}

}  // namespace
}  // namespace dovra
