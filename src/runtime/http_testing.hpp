#pragma once
// A seam for the unit tests: the host-name lookup behind resolve_endpoints.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace dovra {

// Host-name lookup used for names that are not numeric addresses. It blocks (on a
// thread of the lookup pool, which the time limit does not wait for) and returns the
// addresses or an error text. The default is the system resolver (getaddrinfo).
using BlockingResolver = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(
    const std::string& host, std::uint16_t port)>;

// Replaces the host-name lookup and forgets remembered failures; an empty function
// restores the system resolver.
void set_blocking_resolver(BlockingResolver resolver);

}  // namespace dovra
