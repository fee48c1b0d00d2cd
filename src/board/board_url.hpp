#pragma once
// The URLs the app sends to boards. A host name from outside becomes part of a URL only
// here, only after is_contactable_host, and through Boost.URL's setters: text such as
// "x@198.51.100.7:8080/steered?" can never become a user part, a port or a path.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/scheme.hpp>

namespace dovra {

// <scheme>://<host><path>, or nothing when `host` is neither a dotted quad nor an
// RFC 1123 host name (such a board is shown but never contacted).
std::optional<std::string> board_url(std::string_view host, std::string_view path,
                                     boost::urls::scheme scheme = boost::urls::scheme::http);

}  // namespace dovra
