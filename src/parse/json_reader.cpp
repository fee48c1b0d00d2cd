/*
 * Two ways of parsing JSON that notice repeated object keys. parse_strict_json builds the value
 * and records, per object, each key written more than once, so StrictJson::member reports such a
 * key as an error when it is looked up. parse_json_without_repeated_keys refuses the whole text at
 * the first repeat. as_unsigned reads a non-negative integer whichever way the parser stored it.
 */
#include "parse/json_reader.hpp"

#include <unordered_set>
#include <vector>

namespace dovra {

std::expected<const nlohmann::json*, std::string> StrictJson::member(const nlohmann::json& object,
                                                                     std::string_view key) const {
  const auto* storage = object.get_ptr<const nlohmann::json::object_t*>();
  // A value that is not an object has no members: nullptr, not an error.
  if (storage == nullptr) return nullptr;
  // Repeats are keyed by the object's storage address, so a key repeated in one object leaves the
  // same key in other objects readable.
  if (duplicates_.contains({storage, std::string(key)})) {
    return std::unexpected("duplicate field `" + std::string(key) + "`");
  }
  auto it = storage->find(std::string(key));
  return it == storage->end() ? nullptr : &it->second;
}

std::optional<StrictJson> parse_strict_json(std::string_view text) {
  using nlohmann::json;
  StrictJson doc;
  std::vector<std::set<std::string>> seen;
  std::vector<std::vector<std::string>> repeated;

  // Objects are built in place, and an object's storage keeps its address when the
  // value holding it moves, so that address identifies the object afterwards.
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) repeated.back().push_back(std::move(key));
        break;
      }
      case json::parse_event_t::object_end: {
        const auto* storage = parsed.get_ptr<const json::object_t*>();
        // At object_end `parsed` is the finished object, whose storage address is recorded against
        // each of its repeated keys.
        for (auto& key : repeated.back()) doc.duplicates_.emplace(storage, std::move(key));
        seen.pop_back();
        repeated.pop_back();
        break;
      }
      default:
        break;
    }
    // Returning true keeps every value, so is_discarded below marks only a syntax error.
    return true;
  };

  doc.value_ = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (doc.value_.is_discarded()) return std::nullopt;
  return doc;
}

namespace {

// Reads the text once without building anything, and stops at the first key an object
// already has.
class RepeatedKeyFinder : public nlohmann::json_sax<nlohmann::json> {
public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  // A repeated key returns false, which stops sax_parse and makes it report failure.
  bool key(string_t& key) override { return keys_.back().insert(key).second; }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_without_repeated_keys(std::string_view text) {
  RepeatedKeyFinder finder;
  // The first pass only checks keys and builds nothing; the value is built in a second pass over
  // the same text.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &finder)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative literal that fits a signed 64-bit value may be stored as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace dovra
