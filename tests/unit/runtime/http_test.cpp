/*
 * Tests for the runtime's coroutine helpers and its HTTP client, run against a loopback server
 * whose connection handlers script each answer. with_timeout and spawn_detached are checked for
 * their result, for cancellation and for how an escaping exception is reported. http_request is
 * checked for the request text it writes, for reporting every failure as "request to <url> failed:
 * <cause>", and for failing within the limit it was given. Name lookups go through a replaceable
 * blocking resolver, which ResolverHook installs for one test, so slow, failing and hanging
 * lookups can be staged without a name server.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ServerConnection;
using test::run_on_runtime;
using test::time_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- runtime helpers -------------------------------------------------------

asio::awaitable<int> answer_after(std::chrono::milliseconds delay, int value, std::atomic<bool>* cancelled) {
  try {
    co_await sleep_for(delay);
  } catch (const boost::system::system_error&) {
    // Records that the sleep ended by an error such as cancellation, then rethrows so the error
    // still ends the coroutine.
    if (cancelled) *cancelled = true;
    throw;
  }
  co_return value;
}

TEST(WithTimeout, GivesTheResultWhenTheOperationIsInTime) {
  auto result = run_on_runtime(with_timeout(answer_after(10ms, 7, nullptr), 5s));
  EXPECT_EQ(result, std::optional<int>(7));
}

TEST(WithTimeout, CancelsTheOperationWhenTheLimitExpires) {
  std::atomic<bool> cancelled = false;
  std::optional<int> result;
  // The 30 s sleep against a 100 ms limit: finishing in under 5 s, with the flag set, shows the
  // operation was cancelled rather than waited out.
  auto took = time_of([&] { result = run_on_runtime(with_timeout(answer_after(30s, 7, &cancelled), 100ms)); });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(took, 5s);
}

TEST(WithTimeout, PassesOnTheOperationsException) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    // The co_return makes the lambda a coroutine, so the exception is thrown when the awaitable
    // runs inside with_timeout, not when failing() is called.
    co_return 0;
  };
  EXPECT_THROW(run_on_runtime(with_timeout(failing(), 5s)), std::runtime_error);
}

// Reads what is written to standard error while it is redirected into a pipe.
class StderrCapture {
public:
  StderrCapture() {
    EXPECT_EQ(::pipe(pipe_), 0);
    // The old stderr is kept with dup so the destructor can point descriptor 2 back at it before
    // the pipe is closed.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // The first complete line, waiting up to 5 s for it.
  std::string line() {
    std::string text;
    while (text.find('\n') == std::string::npos) {
      pollfd p{pipe_[0], POLLIN, 0};
      // Gives up after 5 s without data; the partial text returned then fails the caller's
      // comparison instead of hanging the test.
      if (::poll(&p, 1, 5000) <= 0) break;
      char chunk[256];
      const auto n = ::read(pipe_[0], chunk, sizeof chunk);
      // End of file or a read error also ends the loop, returning whatever arrived.
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

private:
  int pipe_[2]{-1, -1};
  int saved_ = -1;
};

TEST(SpawnDetached, WritesAnEscapingExceptionAsOneLine) {
  StderrCapture capture;
  spawn_detached([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("the board went away");
  }(), "Discovery error");
  // The label and the exception's message are joined by ": " on a single line.
  EXPECT_EQ(capture.line(), "Discovery error: the board went away\n");
}

// ---- HTTP client -----------------------------------------------------------

asio::awaitable<void> answer_hello(ServerConnection& c) {
  co_await c.read_request();
  co_await c.write(test::http_response(200, "OK", "hello", "text/plain"));
}

std::expected<HttpResponse, std::string> fetch(HttpRequest request) {
  // Blocks until the request completes on the runtime, so each call is one whole exchange.
  return run_on_runtime(http_request(std::move(request)));
}

TEST(HttpClient, GetReadsTheWholeAnswer) {
  LoopbackServer server(answer_hello);
  auto response = fetch({.url = server.url("/system_state?x=1"), .timeout = kNormalLimit});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->body, "hello");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("GET /system_state?x=1 HTTP/1.1\r\n"));
  // The Host header carries the port because the loopback server listens on a non-default port.
  EXPECT_THAT(requests[0], HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nConnection: close\r\n"));
}

TEST(HttpClient, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  LoopbackServer server([](ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  });
  auto response = fetch({.url = server.url("/"), .timeout = kNormalLimit});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 302u);
  // A single recorded request shows the Location header was not followed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, PostSendsMethodHeadersAndBody) {
  LoopbackServer server([](ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.write(test::http_response(200, "OK", "{}"));
  });
  auto response = fetch({.method = "POST",
                         .url = server.url("/pelrin_ota/start_update"),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"format_storage":false})",
                         .timeout = 5s});
  ASSERT_TRUE(response) << response.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /pelrin_ota/start_update HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
  // 24 is the byte length of {"format_storage":false}.
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Length: 24\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"format_storage\":false}"));
}

TEST(HttpClient, HostNamesGoThroughTheSystemResolver) {
  // "localhost" is answered from the hosts file; no name server is asked.
  LoopbackServer server(answer_hello);
  auto response = fetch({.url = server.url("/", "http", "localhost"), .timeout = 5s});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "hello");
  EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"));
}

// Connection handlers for the failure cases.
asio::awaitable<void> never_answer(ServerConnection& c) {
  co_await c.read_request();
  co_await c.hold();
}

// Each write is quick, but the whole answer takes about two seconds.
asio::awaitable<void> trickle(ServerConnection& c) {
  co_await c.read_request();
  // The 20 declared bytes come one every 100 ms, about 2 s in all; with a 500 ms limit the case
  // only passes if the limit covers the whole exchange, not each read.
  co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    co_await sleep_for(100ms);
    co_await c.write("x");
  }
}

asio::awaitable<void> declare_huge_body(ServerConnection& c) {
  co_await c.read_request();
  // With the connection then held open, getting this cause instead of "timed out" shows the
  // declared length is rejected before any body is awaited.
  co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n");
  co_await c.hold();
}

// No length given: the body runs until the connection closes, and keeps coming.
asio::awaitable<void> endless_body(ServerConnection& c) {
  co_await c.read_request();
  // Without Content-Length the body is bounded only by body_limit, here lowered to 1000 bytes.
  co_await c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  const std::string chunk(16 * 1024, 'x');
  for (;;) co_await c.write(chunk);
}

struct FailureCase {
  const char* name;
  LoopbackServer::Handler handler;
  std::chrono::milliseconds limit;
  // The default 1024 * 1024 is the 1048576 named in the expected cause.
  std::size_t body_limit = 1024 * 1024;
  const char* cause;
};

TEST(HttpClient, FailuresNameTheUrlAndTheCauseWithinTheLimit) {
  const FailureCase cases[] = {
      {.name = "silent server", .handler = never_answer, .limit = 300ms, .cause = "timed out"},
      {.name = "trickling server", .handler = trickle, .limit = 500ms, .cause = "timed out"},
      {.name = "declared body too large", .handler = declare_huge_body, .limit = 5000ms,
       .cause = "reading the response: response body is larger than 1048576 bytes"},
      {.name = "unbounded body", .handler = endless_body, .limit = 5000ms, .body_limit = 1000,
       .cause = "reading the response: response body is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler);
    const std::string url = server.url("/system_state");
    std::expected<HttpResponse, std::string> response;
    auto took = time_of([&] { response = fetch({.url = url, .timeout = c.limit, .body_limit = c.body_limit}); });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "request to " + url + " failed: " + c.cause);
    // One second of slack over each case's limit.
    EXPECT_LT(took, c.limit + 1s);
  }
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor is closed at the end of this block, so nothing listens on the port when the
    // request connects.
    port = closed.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = fetch({.url = url, .timeout = kNormalLimit});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "request to " + url + " failed: connecting: Connection refused");
}

TEST(HttpClient, RejectsUrlsItCannotServe) {
  // An unsupported scheme, an unparsable string and an empty host; only the shared error prefix is
  // checked, not each cause.
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///path"}) {
    SCOPED_TRACE(url);
    auto response = fetch({.url = url, .timeout = kNormalLimit});
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), StartsWith(std::string("request to ") + url + " failed: "));
  }
}

// Replaces the name lookup for one test.
class ResolverHook {
public:
  explicit ResolverHook(BlockingResolver resolver) { set_blocking_resolver(std::move(resolver)); }
  // Setting an empty resolver at destruction keeps the hook from reaching later tests.
  ~ResolverHook() { set_blocking_resolver({}); }
};

TEST(HttpClient, SlowNameLookupIsBoundedByTheLimit) {
  // Stands in for a .local name that the system resolver sits on for seconds.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  ResolverHook hook([released](const std::string&, std::uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    // Blocks the lookup thread up to 30 s unless the test releases it first.
    released.wait_for(30s);
    return std::unexpected(std::string("gave up"));
  });
  std::expected<HttpResponse, std::string> response;
  auto took = time_of([&] { response = fetch({.url = "http://slow-board.invalid/system_state", .timeout = 300ms}); });
  // Released only after fetch has returned, so the timing below covers the timeout alone and the
  // lookup thread is then freed at once.
  release->set_value();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "request to http://slow-board.invalid/system_state failed: timed out");
  // Well under the 30 s the lookup would block, so the timeout does not wait for the resolver.
  EXPECT_LT(took, 1300ms);
}

TEST(HttpClient, NameLookupResultsAreUsed) {
  LoopbackServer server(answer_hello);
  std::vector<std::string> asked;
  ResolverHook hook([&](const std::string& host, std::uint16_t port)
                        -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    asked.push_back(host + ":" + std::to_string(port));
    if (host == "unknown-board.invalid") return std::unexpected(std::string("could not resolve " + host + ": no such host"));
    // Any other name maps to loopback at the port asked for, which lets "board.invalid" reach the
    // test server.
    return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  });

  auto found = fetch({.url = server.url("/", "http", "board.invalid"), .timeout = 5s});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->body, "hello");

  auto missing = fetch({.url = "http://unknown-board.invalid/", .timeout = 5s});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "request to http://unknown-board.invalid/ failed: could not resolve unknown-board.invalid: no such host");
  // With no port in the URL the lookup is asked for port 80.
  EXPECT_EQ(asked, (std::vector<std::string>{"board.invalid:" + std::to_string(server.port()), "unknown-board.invalid:80"}));
}

// The busy-count check below only constrains anything while this exceeds kResolverQueueLimit plus
// kResolverThreads.
constexpr int kLookups = 60;

TEST(HttpClient, NameLookupsUseABoundedPool) {
  // Every lookup hangs, as with a name server that never answers.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most_running = 0;
  bool released = false;
  ResolverHook hook([&](const std::string&, std::uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    std::unique_lock lock(mutex);
    // most_running records the peak number of resolver calls running at once.
    most_running = std::max(most_running, ++running);
    changed.wait_for(lock, 30s, [&] { return released; });
    --running;
    // Wakes the main thread, which waits below for running to reach zero.
    changed.notify_all();
    return std::unexpected(std::string("gave up"));
  });

  auto errors = run_on_runtime([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto executor = co_await asio::this_coro::executor;
    // Capacity kLookups lets every completion's try_send be buffered even before the receiving
    // loop gets to it.
    auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>>(
        executor, kLookups);
    for (int i = 0; i < kLookups; ++i) {
      asio::co_spawn(executor, [](int i) -> asio::awaitable<std::string> {
        // Long enough that no queued lookup gives up before the last one is asked for
        // (one that did would free its place in the queue).
        HttpRequest request{.url = "http://hang-" + std::to_string(i) + ".invalid/", .timeout = 3s};
        auto r = co_await http_request(std::move(request));
        co_return r ? std::string("answered") : r.error();
      }(i), [done](std::exception_ptr, std::string text) { done->try_send(boost::system::error_code{}, text); });
    }
    for (int i = 0; i < kLookups; ++i) out.push_back(co_await done->async_receive(asio::use_awaitable));
    co_return out;
  }());
  {
    std::unique_lock lock(mutex);
    // Set only after all 60 requests have returned, so every lookup that got a thread stayed
    // blocked the whole time and the pool stayed full.
    released = true;
    changed.notify_all();
    // The lookups still running use this test's variables: let them finish first.
    changed.wait_for(lock, 30s, [&] { return running == 0; });
  }

  EXPECT_LE(most_running, static_cast<int>(kResolverThreads));
  const auto busy = std::count_if(errors.begin(), errors.end(), [](const std::string& e) {
    return e.find("too many name lookups in progress") != std::string::npos;
  });
  const auto timed_out = std::count_if(errors.begin(), errors.end(), [](const std::string& e) {
    return e.ends_with("failed: timed out");
  });
  // Lookups neither running nor queued must be turned away, so at least 60 minus queue limit minus
  // threads report busy.
  EXPECT_GE(busy, kLookups - static_cast<long>(kResolverQueueLimit) - static_cast<long>(kResolverThreads));
  // No lookup ever succeeds, so every request that was not turned away ends by its 3 s timeout.
  EXPECT_EQ(busy + timed_out, kLookups);
}

TEST(HttpClient, AFailedNameFailsAgainAtOnceForAWhile) {
  std::atomic<int> asked = 0;
  ResolverHook hook([&](const std::string& host, std::uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    ++asked;
    return std::unexpected("could not resolve " + host + ": no such host");
  });
  for (int i = 0; i < 3; ++i) {
    auto r = fetch({.url = "http://missing-board.invalid/", .timeout = 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request to http://missing-board.invalid/ failed: could not resolve missing-board.invalid: no such host");
  }
  // Three failed fetches but one resolver call: the later two got the remembered failure without a
  // new lookup.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace dovra
