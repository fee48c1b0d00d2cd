/*
 * Builds board URLs and decides which addresses count as a board's. Literal IPv4 text must pass
 * is_board_address, which accepts contactable addresses plus any exact address added through
 * allow_test_board_address; host names pass on their form alone. The URL is assembled with
 * Boost.URL's setters, never by joining strings.
 */
#include "board/board_url.hpp"
#include "board/board_testing.hpp"

#include <mutex>
#include <set>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/url.hpp>

#include "record/board.hpp"

namespace dovra {

namespace {

std::mutex test_addresses_mutex;
std::set<std::string, std::less<>> test_addresses;

bool is_test_board_address(std::string_view address) {
  std::lock_guard lock(test_addresses_mutex);
  // The empty check skips the lookup while no test address has ever been added.
  return !test_addresses.empty() && test_addresses.contains(address);
}

}  // namespace

void allow_test_board_address(const std::string& address) {
  std::lock_guard lock(test_addresses_mutex);
  test_addresses.insert(address);
}

bool is_board_address(std::string_view address) {
  return is_contactable_address(address) || is_test_board_address(address);
}

std::optional<std::string> board_url(std::string_view host, std::string_view path, boost::urls::scheme scheme) {
  namespace urls = boost::urls;
  urls::url url;
  url.set_scheme_id(scheme);
  if (is_ipv4_text(host)) {
    if (!is_board_address(host)) return std::nullopt;
    url.set_host_ipv4(urls::ipv4_address(host));
  } else if (is_host_name_text(host)) {
    url.set_host_name(host);
  } else {
    return std::nullopt;
  }
  if (path == "/") {
    url.set_path_absolute(true);  // Boost.URL 1.81 writes set_path("/") as "/./"
  } else {
    url.set_path(path);
  }
  return std::string(url.buffer());
}

std::string refused_host_text(std::string_view host) {
  const std::string text(host);
  if (!is_ipv4_text(host)) return "Not an IPv4 address or host name: " + text;
  // Any refused IPv4 text starting with "127." is reported as loopback; other refused IPv4 text
  // gets the general message.
  if (host.starts_with("127.")) return text + " is this computer (loopback), not a board's address";
  return text + " is no single board's address";
}

}  // namespace dovra
