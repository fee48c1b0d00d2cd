#pragma once
// One line of the update history: a finished update attempt as a JSON object on a
// line of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace dovra {

struct UpdateAttempt {
  std::int64_t time_unix{};                 // when the attempt ended
  std::string id{};                         // the board's id when it started
  std::string ip{};
  std::string name{};                       // its host name
  std::string from_version{};               // the firmware it ran before
  std::optional<std::string> to_version{};  // the version its offer installs
  std::string outcome{};                    // "updated", "not-back", "start-failed"…
  double seconds{};                         // from the start request to the outcome
  std::optional<std::int64_t> rollout{};    // the rollout's start time, if in one
  bool operator==(const UpdateAttempt&) const = default;
};

Json to_json(const UpdateAttempt& attempt);

// The line for `attempt`, with its line break.
std::string render_update_attempt(const UpdateAttempt& attempt);

// Reads one line (without its break); nothing when it is not an attempt as
// render_update_attempt writes it: a cut line, a wrong type, a missing key.
std::optional<UpdateAttempt> parse_update_attempt(std::string_view line);

}  // namespace dovra
