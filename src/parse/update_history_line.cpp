/*
 * Writes and reads one update attempt as a single line of JSON. render_update_attempt produces a
 * compact object ending in a line break, with null for an absent target version or rollout.
 * parse_update_attempt requires every member it reads to be present. It rejects the whole line at
 * the first missing or mistyped member, and it ignores unknown members.
 */
#include "parse/update_history_line.hpp"

#include <cmath>
#include <exception>

namespace dovra {

Json to_json(const UpdateAttempt& attempt) {
  Json j = Json::object();
  j["time_unix"] = attempt.time_unix;
  j["id"] = attempt.id;
  j["ip"] = attempt.ip;
  j["name"] = attempt.name;
  j["from_version"] = attempt.from_version;
  j["to_version"] = attempt.to_version ? Json(*attempt.to_version) : Json(nullptr);
  j["outcome"] = attempt.outcome;
  j["seconds"] = attempt.seconds;
  j["rollout"] = attempt.rollout ? Json(*attempt.rollout) : Json(nullptr);
  return j;
}

std::string render_update_attempt(const UpdateAttempt& attempt) {
  // Replacing invalid UTF-8 keeps a board's odd host name from making the line unwritable.
  return to_json(attempt).dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

namespace {

// Only values written as integers count, so 3.0 is a floating-point number and is rejected
// wherever a whole number is required.
bool is_whole(const Json& value) { return value.is_number_integer(); }

std::optional<std::string> text_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<UpdateAttempt> parse_update_attempt(std::string_view line) {
  Json j;
  try {
    // The throwing form of parse is used, so any parse failure is caught here and turned into
    // nothing.
    j = Json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  UpdateAttempt attempt;
  auto time = j.find("time_unix");
  auto seconds = j.find("seconds");
  auto to_version = j.find("to_version");
  auto rollout = j.find("rollout");
  if (time == j.end() || !is_whole(*time)) return std::nullopt;
  // Seconds may be any non-negative number, integer or fractional.
  if (seconds == j.end() || !seconds->is_number() || !std::isfinite(seconds->get<double>()) ||
      seconds->get<double>() < 0) {
    return std::nullopt;
  }
  // to_version and rollout must be present even when they have no value. Null, as to_json writes
  // it, is the only way to say so.
  if (to_version == j.end() || !(to_version->is_string() || to_version->is_null())) return std::nullopt;
  if (rollout == j.end() || !(is_whole(*rollout) || rollout->is_null())) return std::nullopt;
  attempt.time_unix = time->get<std::int64_t>();
  attempt.seconds = seconds->get<double>();
  if (to_version->is_string()) attempt.to_version = to_version->get<std::string>();
  if (is_whole(*rollout)) attempt.rollout = rollout->get<std::int64_t>();
  for (auto [key, field] : {std::pair{"id", &attempt.id}, std::pair{"ip", &attempt.ip},
                            std::pair{"name", &attempt.name}, std::pair{"from_version", &attempt.from_version},
                            std::pair{"outcome", &attempt.outcome}}) {
    auto text = text_at(j, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  return attempt;
}

}  // namespace dovra
