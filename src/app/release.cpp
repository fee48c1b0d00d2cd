/*
 * Fetches the release manifest with one HTTP GET and turns the outcome into a LatestRelease or an
 * error text; status_with_reason formats the code of a non-2xx response for that text.
 */
#include "app/release.hpp"

#include <boost/beast/http/status.hpp>

#include "runtime/http.hpp"

namespace dovra {

namespace http = boost::beast::http;

std::string status_with_reason(unsigned status) {
  const auto known = http::int_to_status(status);
  // Beast also names a few unregistered codes (444, 499, 599); those get no phrase.
  const bool registered = known != http::status::unknown &&
                          known != http::status::connection_closed_without_response &&
                          known != http::status::client_closed_request &&
                          known != http::status::network_connect_timeout_error;
  // For example, 404 gives "404 Not Found", while 444 or an unrecognised 999 gives "999 <unknown
  // status code>".
  return std::to_string(status) + " " +
         (registered ? std::string(http::obsolete_reason(known)) : std::string("<unknown status code>"));
}

asio::awaitable<std::expected<LatestRelease, std::string>> fetch_latest_release(
    std::string manifest_url, std::optional<std::string> ca_file) {
  HttpRequest request;
  request.url = manifest_url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kReleaseCheckLimit;
  request.ca_file = std::move(ca_file);
  auto response = co_await http_request(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Anything outside 200-299 is a failure; the body is parsed only on success.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("Version check failed: HTTP " + status_with_reason(response->status));
  }
  auto release = parse_latest_release(response->body);
  if (!release) {
    // Decode errors name the manifest URL, so the message says which source was bad.
    co_return std::unexpected("error decoding the response from " + manifest_url + ": " + release.error());
  }
  co_return std::move(*release);
}

}  // namespace dovra
