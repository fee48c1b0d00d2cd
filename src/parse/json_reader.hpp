#pragma once
// Strict JSON reading for documents with declared members: a listed member given
// twice in one object, or of the wrong type, makes the whole document unreadable.
// The plain parser keeps only the last of two equal keys, so duplicates are
// recorded while parsing.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace dovra {

class StrictJson {
public:
  StrictJson() = default;
  StrictJson(StrictJson&&) = default;
  StrictJson& operator=(StrictJson&&) = default;
  // Copies would give the objects new identities and lose the duplicate marks.
  StrictJson(const StrictJson&) = delete;
  StrictJson& operator=(const StrictJson&) = delete;

  const nlohmann::json& root() const { return value_; }

  // The member `key` of `object`: nullptr when absent, an error when it occurs twice.
  std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                           std::string_view key) const;

  friend std::optional<StrictJson> parse_strict_json(std::string_view text);

private:
  nlohmann::json value_;
  std::set<std::pair<const nlohmann::json::object_t*, std::string>> duplicates_;
};

// Any valid JSON text; nothing when it does not parse.
std::optional<StrictJson> parse_strict_json(std::string_view text);

// Any valid JSON text in which no object has a key twice, whatever the key; nothing
// otherwise. Unlike parse_strict_json, its time grows only with the text's length, so
// it suits a large file of our own (the parser's callback form takes time in the
// square of an array's length).
std::optional<nlohmann::json> parse_json_without_repeated_keys(std::string_view text);

// A JSON integer in 0..2^64-1 written without fraction or exponent.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value);

}  // namespace dovra
