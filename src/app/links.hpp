#pragma once
// Opening web addresses in the user's browser: the shell's opener first, then the
// desktop's "open" program as a fallback.

#include <expected>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace dovra {

// The fallback program, looked up on the executable search path.
#ifdef __APPLE__
inline constexpr const char* kFallbackOpener = "open";
#else
inline constexpr const char* kFallbackOpener = "xdg-open";
#endif

// Starts the fallback program with `url` as its only argument: no shell, no waiting
// (the child is reaped in the background), standard streams inherited. The error is
// the operating system's text when the program cannot be started.
std::expected<void, std::string> open_url_via_shell(const std::string& url);

// True for an absolute http:// or https:// URL with a host. Only these are handed
// to the opener: the release page comes from the network, and a URL of another
// scheme could start another handler, while one beginning with "-" would reach the
// fallback program as an option.
bool is_web_url(std::string_view url);

// Opens `url` (trimmed): "No URL" when blank, "Unsupported URL" when not a web URL,
// else the opener, then the fallback; "Failed to open {url}: {opener error};
// fallback: {fallback error}" when both fail.
std::expected<void, std::string> open_external_url(AppHandle& app, std::string_view url);

// Opens "http://{ip}/" for `ip` (trimmed): "No IP address" when blank, "Unsupported
// URL" when board_url refuses it (not a board's plain address or host name), else as above.
std::expected<void, std::string> open_board_url(AppHandle& app, std::string_view ip);

}  // namespace dovra
