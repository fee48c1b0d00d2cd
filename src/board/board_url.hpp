#pragma once
// The URLs the app sends to boards. A host name from outside becomes part of a URL only
// here, only after is_contactable_host, and through Boost.URL's setters: text such as
// "x@198.51.100.7:8080/steered?" can never become a user part, a port or a path. An
// address (given, or what a name resolves to) is contacted only after is_board_address.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/scheme.hpp>

namespace dovra {

// Whether a board may be contacted at `address`, a literal address or one a name
// resolved to: is_contactable_address, so never this computer, nobody or everybody.
bool is_board_address(std::string_view address);

// <scheme>://<host><path>, or nothing when `host` is neither a contactable address nor
// an RFC 1123 host name (such a board is shown but never contacted). A request to a
// name sets HttpRequest::accept_address to is_board_address, so that a name resolving
// to this computer ("localhost", or a forged mDNS answer) is not contacted either.
std::optional<std::string> board_url(std::string_view host, std::string_view path,
                                     boost::urls::scheme scheme = boost::urls::scheme::http);

// What the user reads when board_url refuses `host`.
std::string refused_host_text(std::string_view host);

}  // namespace dovra
