#pragma once
// The release manifest: a small JSON document from the network that names the newest
// version of the application and the page it is downloaded from.

#include <expected>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace dovra {

struct LatestRelease {
  std::string version;       // e.g. "0.3.14" or "v0.3.14"
  std::string release_page;  // where that version is downloaded
  bool operator==(const LatestRelease&) const = default;
};

// {"version": ..., "release_page": ...}, exactly these two members in this order.
Json to_json(const LatestRelease& release);

// Reads a manifest document: both members are required strings; other members are
// ignored. The error text says what is wrong.
std::expected<LatestRelease, std::string> parse_latest_release(std::string_view text);

}  // namespace dovra
