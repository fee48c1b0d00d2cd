/*
 * Converts the release manifest to and from JSON. Parsing never throws; it reports the first fault
 * as text.
 */
#include "parse/release_manifest.hpp"

#include <utility>

namespace dovra {

Json to_json(const LatestRelease& release) {
  Json out = Json::object();
  out["version"] = release.version;
  out["release_page"] = release.release_page;
  return out;
}

std::expected<LatestRelease, std::string> parse_latest_release(std::string_view text) {
  const auto document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(std::string("the document is not valid JSON"));
  if (!document.is_object()) return std::unexpected(std::string("the document is not a JSON object"));
  LatestRelease release;
  // Members are checked in this order, so when both are wrong only the version fault is reported.
  // The error names the JSON type that was found in place of the string.
  for (auto [key, field] : {std::pair{"version", &release.version},
                            std::pair{"release_page", &release.release_page}}) {
    auto it = document.find(key);
    if (it == document.end()) return std::unexpected("missing member \"" + std::string(key) + "\"");
    if (!it->is_string()) {
      return std::unexpected("member \"" + std::string(key) + "\" is " + it->type_name() + ", not a string");
    }
    *field = it->get<std::string>();
  }
  return release;
}

}  // namespace dovra
