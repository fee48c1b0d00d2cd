#pragma once
// A one-shot HTTP(S) client: one request, one connection, one total time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dovra {

namespace asio = boost::asio;

struct HttpResponse {
  unsigned status = 0;
  std::string reason{};
  std::string body{};
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url{};           // http://host[:port]/path or https://...
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // One total limit: resolve + connect + (TLS) + send + read the whole body; nullopt = no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  std::size_t body_limit = 1024 * 1024;  // larger bodies fail with an error
  std::optional<std::string> ca_file{};  // https only: trust this CA file instead of the system store
  // When set, only the addresses it accepts (as text) are connected to: what a name
  // resolves to, or the literal address, goes through the caller's address check.
  std::function<bool(std::string_view address)> accept_address{};
};

// Sends the request and reads the whole response. Any status is a response; only
// transport problems are errors. Redirects are not followed. Errors are human-readable
// texts that name the URL and the cause, e.g. "request to http://x/ failed: timed out".
asio::awaitable<std::expected<HttpResponse, std::string>> http_request(HttpRequest request);

// The two request limits used when talking to boards.
inline constexpr std::chrono::milliseconds kShortLimit{400}, kNormalLimit{750};

// Name lookups run on kResolverThreads threads with at most kResolverQueueLimit
// waiting (beyond that a lookup fails at once); a failed name fails again at once for
// kResolverFailureMemory.
inline constexpr std::size_t kResolverThreads = 4;
inline constexpr std::size_t kResolverQueueLimit = 32;
inline constexpr std::size_t kResolverFailuresKept = 256;
inline constexpr std::chrono::seconds kResolverFailureMemory{10};

// What a request to an http(s):// or ws(s):// URL needs: TLS or not, the host to
// connect to (a name or an address, without brackets), the port (80 or 443 unless
// given), the Host header and the request target.
struct UrlTarget {
  bool tls = false;
  std::string host;
  bool host_is_address = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string path;
};
std::expected<UrlTarget, std::string> parse_url_target(std::string_view url);

// The endpoints for `host` (a numeric address, or a name looked up by the resolver
// above) and `port`. The wait for a name can be cancelled (a time limit around it);
// the lookup's late answer is then dropped.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_endpoints(
    std::string host, std::uint16_t port);

}  // namespace dovra
