/*
 * Reads, checks and writes the inventory file. parse_inventory_file refuses repeated keys, checks
 * the version and turns each element of `boards` into an InventoryEntry through read_entry, which
 * requires every field and runs the stored user fields back through the checks that set them; one
 * bad entry or repeated id refuses the whole file. checked_label and checked_note share
 * checked_text for trimming, control characters and length in code points. render_inventory_file
 * writes entries back through to_json.
 */
#include "parse/inventory_file.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "parse/json_reader.hpp"
#include "record/board.hpp"

namespace dovra {

namespace {

// The code points of valid UTF-8 text, one at a time.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  // Decodes by lead byte only, without checking continuation bytes, so it relies on text already
  // passed through repair_utf8; e.g. C3 A9 has length 2 and gives (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t code = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : length == 2 ? lead & 0x1F : lead;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    visit(code);
    i += length;
  }
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Unicode white space at either end, as trimmed_utf8 sees it, without its zero-byte rule.
std::string trimmed(std::string_view text) { return trimmed_utf8(repair_utf8(text)); }

std::expected<std::string, std::string> checked_text(std::string_view text, std::string_view what,
                                                     std::size_t max_chars, bool line_breaks) {
  // Trimming comes first, so white space at the ends never counts; length is in code points, so 64
  // copies of é, 128 bytes, still make a valid label.
  std::string value = trimmed(text);
  std::size_t chars = 0;
  bool control = false;
  for_each_code_point(value, [&](char32_t code) {
    ++chars;
    // Only \n is let through, and only for notes; \r and tab are still refused.
    if (is_control(code) && !(line_breaks && code == U'\n')) control = true;
  });
  if (control) return std::unexpected(std::string(what) + " must not hold control characters");
  if (chars > max_chars) {
    return std::unexpected(std::string(what) + " too long (" + std::to_string(max_chars) + " characters at most)");
  }
  return value;
}

bool is_tag(std::string_view tag) {
  // ASCII only, so the byte-size check is also a character count.
  return !tag.empty() && tag.size() <= kMaxTagChars && std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The member `key` of `object`, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::unexpected("`" + std::string(key) + "` missing or not a string");
  return value->get<std::string>();
}

std::expected<std::uint64_t, std::string> seconds_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  std::optional<std::uint64_t> secs;
  // as_unsigned accepts unsigned and non-negative signed integers; floats, negatives and other
  // types fail.
  if (value != nullptr) secs = as_unsigned(*value);
  if (!secs) return std::unexpected("`" + std::string(key) + "` missing or not a non-negative integer");
  return *secs;
}

std::expected<InventoryEntry, std::string> read_entry(const nlohmann::json& element) {
  if (!element.is_object()) return std::unexpected("an entry is not an object");
  InventoryEntry entry;
  // All seven are required strings, empty ones included; only `id` must be non-empty.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &entry.id},
      {"ip", &entry.ip},
      {"hostname", &entry.hostname},
      {"board_type", &entry.board_type},
      {"firmware_version", &entry.firmware_version},
      {"label", &entry.label},
      {"note", &entry.note},
  };
  for (const auto& [key, field] : texts) {
    auto value = string_member(element, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (entry.id.empty()) return std::unexpected("an entry has an empty `id`");
  for (auto [key, field] : {std::pair{"first_seen_unix", &entry.first_seen_unix},
                            std::pair{"last_seen_unix", &entry.last_seen_unix}}) {
    auto value = seconds_member(element, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  const nlohmann::json* tags = member(element, "tags");
  if (tags == nullptr || !tags->is_array()) return std::unexpected("`tags` missing or not an array");
  for (const auto& tag : *tags) {
    if (!tag.is_string()) return std::unexpected("a tag is not a string");
    entry.tags.push_back(tag.get<std::string>());
  }
  // What the user typed comes back exactly as it was checked when it was set.
  auto label = checked_label(entry.label);
  // Comparing with the stored value refuses anything checked_label would change, such as an
  // untrimmed label.
  if (!label || *label != entry.label) return std::unexpected("entry " + entry.id + ": bad label");
  auto note = checked_note(entry.note);
  if (!note || *note != entry.note) return std::unexpected("entry " + entry.id + ": bad note");
  auto tag_list = checked_tags(entry.tags);
  // checked_tags drops repeats, so a stored list holding a tag twice differs from its checked form
  // and is refused.
  if (!tag_list || *tag_list != entry.tags) return std::unexpected("entry " + entry.id + ": bad tags");
  return entry;
}

}  // namespace

bool has_user_fields(const InventoryEntry& entry) {
  return !entry.label.empty() || !entry.note.empty() || !entry.tags.empty();
}

std::expected<std::string, std::string> checked_label(std::string_view text) {
  return checked_text(text, "Label", kMaxLabelChars, false);
}

std::expected<std::string, std::string> checked_note(std::string_view text) {
  return checked_text(text, "Note", kMaxNoteChars, true);
}

std::expected<std::vector<std::string>, std::string> checked_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  bool valid = true;
  for (const std::string& tag : tags) {
    // Once a tag is invalid, valid stays false and no later tag is added.
    valid = valid && is_tag(tag);
    // The set holds views into the caller's strings, which outlive this loop.
    if (valid && seen.insert(tag).second) out.push_back(tag);
  }
  // The count is taken after repeats are dropped: nine tags with one repeated leave eight and
  // pass.
  if (!valid || out.size() > kMaxTags) {
    return std::unexpected(std::string("Tags: at most 8, each up to 24 letters, digits, - or _"));
  }
  return out;
}

Json to_json(const InventoryEntry& e) {
  return Json{{"id", e.id},
              {"ip", e.ip},
              {"hostname", e.hostname},
              {"board_type", e.board_type},
              {"firmware_version", e.firmware_version},
              {"first_seen_unix", e.first_seen_unix},
              {"last_seen_unix", e.last_seen_unix},
              {"label", e.label},
              {"note", e.note},
              {"tags", e.tags}};
}

std::string render_inventory_file(const std::vector<InventoryEntry>& entries) {
  Json list = Json::array();
  for (const InventoryEntry& e : entries) list.push_back(to_json(e));
  Json file = Json::object();
  file["version"] = 1;
  file["boards"] = std::move(list);
  // Invalid UTF-8 in a field is replaced rather than thrown on, so rendering never fails on bad
  // text.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::vector<InventoryEntry>, std::string> parse_inventory_file(std::string_view text) {
  // A repeated key is refused anywhere: the file is ours, and we never write one.
  auto doc = parse_json_without_repeated_keys(text);
  if (!doc) return std::unexpected(std::string("not JSON, or a key given twice"));
  if (!doc->is_object()) return std::unexpected(std::string("not a JSON object"));
  const nlohmann::json* version = member(*doc, "version");
  // A missing version, a non-integer or any number but 1 is refused; as_unsigned gives nothing for
  // a non-integer, and that never equals 1.
  if (version == nullptr || as_unsigned(*version) != 1u) return std::unexpected(std::string("unknown version"));
  const nlohmann::json* boards = member(*doc, "boards");
  if (boards == nullptr || !boards->is_array()) return std::unexpected(std::string("`boards` missing"));
  std::vector<InventoryEntry> entries;
  entries.reserve(boards->size());
  std::set<std::string> ids;
  for (const auto& element : *boards) {
    auto entry = read_entry(element);
    if (!entry) return std::unexpected(entry.error());
    if (!ids.insert(entry->id).second) return std::unexpected("id " + entry->id + " appears twice");
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace dovra
