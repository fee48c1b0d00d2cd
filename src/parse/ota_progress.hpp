#pragma once
// Update progress as a board reports it: in a WebSocket message or in the "ota"
// member of its system-state document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dovra {

// One progress reading: the board's update state and how far it is.
struct OtaProgress {
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 100;
  bool operator==(const OtaProgress&) const = default;
};

// A state is a short label ("updating", "error: flash write failed"); a longer one is
// cut to this many code points, so that a board cannot make each of its progress
// events, and the record that keeps the state, as large as a whole message.
inline constexpr std::size_t kOtaStateCodePoints = 64;

// The text cut after `limit` code points; valid UTF-8 stays valid.
std::string cut_to_code_points(std::string text, std::size_t limit);

// The "ota" member's state (cut to kOtaStateCodePoints), progress and total: nothing
// without an "ota" object holding a string "state". Only non-negative integers written without fraction or
// exponent count as numbers (else progress 0, total 100), cut to their low 32 bits;
// a total of 0 becomes 1.
std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json& value);

// The same for one JSON text (a WebSocket message); nothing when it is not JSON.
std::optional<OtaProgress> parse_ota_progress(std::string_view text);

// Reads a JSON text like nlohmann's parser, except that an integer too large for 64
// bits keeps its low 64 bits instead of becoming a floating-point number. Nothing
// when the text is not one JSON value (surrounding white space allowed).
std::optional<nlohmann::json> parse_json_keeping_integers(std::string_view text);

}  // namespace dovra
