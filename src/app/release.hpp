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

namespace dovra {

namespace asio = boost::asio;

inline constexpr std::string_view kReleaseManifestUrl =
    "https://quorvane.com/fun-stuff/quorvane-dovra/latest.json";

// The whole exchange, from connecting until the body has been read.
inline constexpr std::chrono::milliseconds kReleaseCheckLimit{10'000};

struct LatestRelease {
  std::string version;       // e.g. "0.3.14" or "v0.3.14"
  std::string release_page;  // where that version is downloaded
};

// {"version": ..., "release_page": ...}, exactly these two members in this order.
Json to_json(const LatestRelease& release);

// Reads a manifest document: both members are required strings; other members are
// ignored. The error text says what is wrong.
std::expected<LatestRelease, std::string> parse_latest_release(std::string_view text);

// "404 Not Found"; "<unknown status code>" stands in for the phrase when the code has none.
std::string status_with_reason(unsigned status);

// One GET of the manifest with its own client and the 10 s limit; no caching, no retry.
// A status outside 200-299 gives "Version check failed: HTTP {code} {reason phrase}";
// transport and decode failures give the client's error text. `ca_file` replaces the
// system certificate store (tests).
asio::awaitable<std::expected<LatestRelease, std::string>> fetch_latest_release(
    std::string manifest_url, std::optional<std::string> ca_file = {});

}  // namespace dovra
