#include "parse/ota_progress.hpp"

#include <algorithm>

#include "parse/json_reader.hpp"

namespace dovra {

namespace {

using nlohmann::json;

// Builds values like nlohmann's own DOM parser, except for integers beyond 64 bits:
// nlohmann turns those into floating-point numbers, which would lose their low bits.
class IntegerKeepingSax {
public:
  explicit IntegerKeepingSax(json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      json::number_unsigned_t low = 0;
      for (char c : text) low = low * 10 + static_cast<json::number_unsigned_t>(c - '0');  // modulo 2^64
      return dom_.number_unsigned(low);
    }
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return dom_.start_object(elements); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t elements) { return dom_.start_array(elements); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }
  bool failed() const { return dom_.is_errored(); }

private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

std::optional<std::uint32_t> count_member(const json& ota, const char* name) {
  auto it = ota.find(name);
  if (it == ota.end()) return std::nullopt;
  auto value = as_unsigned(*it);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);  // the low 32 bits
}

}  // namespace

std::string cut_to_code_points(std::string text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every code point starts with a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::optional<json> parse_json_keeping_integers(std::string_view text) {
  json value;
  IntegerKeepingSax sax(value);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true);
  if (!ok || sax.failed()) return std::nullopt;
  return value;
}

std::optional<OtaProgress> parse_ota_from_system_state(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto ota = value.find("ota");
  if (ota == value.end() || !ota->is_object()) return std::nullopt;
  auto state = ota->find("state");
  if (state == ota->end() || !state->is_string()) return std::nullopt;
  OtaProgress reading;
  // The JSON reader accepts valid UTF-8 only, so the cut text is valid too.
  reading.state = cut_to_code_points(state->get<std::string>(), kOtaStateCodePoints);
  reading.progress = count_member(*ota, "progress").value_or(0);
  reading.total = count_member(*ota, "total").value_or(100);
  // After the cut, so that no reading ever has a total of 0.
  if (reading.total == 0) reading.total = 1;
  return reading;
}

std::optional<OtaProgress> parse_ota_progress(std::string_view text) {
  auto value = parse_json_keeping_integers(text);
  if (!value) return std::nullopt;
  return parse_ota_from_system_state(*value);
}

}  // namespace dovra
