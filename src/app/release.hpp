#pragma once
// The release check: reads the release manifest, which names the newest version
// of the application and the page it is downloaded from.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "parse/release_manifest.hpp"

namespace dovra {

namespace asio = boost::asio;

inline constexpr std::string_view kReleaseManifestUrl =
    "https://quorvane.com/fun-stuff/quorvane-dovra/latest.json";

// The whole exchange, from connecting until the body has been read.
inline constexpr std::chrono::milliseconds kReleaseCheckLimit{10'000};

// "404 Not Found"; "<unknown status code>" stands in for the phrase when the code has none.
std::string status_with_reason(unsigned status);

// One GET of the manifest with its own client and the 10 s limit; no caching, no retry.
// A status outside 200-299 gives "Version check failed: HTTP {code} {reason phrase}";
// transport and decode failures give the client's error text. `ca_file` replaces the
// system certificate store (tests).
asio::awaitable<std::expected<LatestRelease, std::string>> fetch_latest_release(
    std::string manifest_url, std::optional<std::string> ca_file = {});

}  // namespace dovra
