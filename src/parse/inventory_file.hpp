#pragma once
// The fleet inventory file (inventory.json): one entry per board that has answered,
// with the fields the user gives it, and the checks those fields pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace dovra {

inline constexpr std::size_t kMaxLabelChars = 64;
inline constexpr std::size_t kMaxNoteChars = 1000;
inline constexpr std::size_t kMaxTags = 8;
inline constexpr std::size_t kMaxTagChars = 24;

struct InventoryEntry {
  std::string id{};
  // What the board last said about itself.
  std::string ip{};
  std::string hostname{};
  std::string board_type{};
  std::string firmware_version{};
  std::uint64_t first_seen_unix = 0;
  std::uint64_t last_seen_unix = 0;
  // The user's own fields.
  std::string label{};
  std::string note{};
  std::vector<std::string> tags{};
  bool operator==(const InventoryEntry&) const = default;
};

// Whether the user gave the entry anything: such an entry is never forgotten by age.
bool has_user_fields(const InventoryEntry& entry);

// The label trimmed, or why it is refused (longer than kMaxLabelChars, or a control
// character, a line break included).
std::expected<std::string, std::string> checked_label(std::string_view text);
// The note trimmed, or why it is refused: at most kMaxNoteChars; line breaks are the
// only control characters it may hold.
std::expected<std::string, std::string> checked_note(std::string_view text);
// The tags in their order without repeats, or why they are refused: at most kMaxTags,
// each 1 to kMaxTagChars letters, digits, '-' or '_'.
std::expected<std::vector<std::string>, std::string> checked_tags(const std::vector<std::string>& tags);

// An entry as the file and the commands write it: its fields in declaration order.
Json to_json(const InventoryEntry& entry);

// The file's text: {"version": 1, "boards": [...]}, two-space indentation.
std::string render_inventory_file(const std::vector<InventoryEntry>& entries);
// The entries, or why the text is no inventory file: not JSON, wrong types, a repeated
// key or id, or a user field the checks above refuse. One bad entry refuses the whole
// file, so that it is kept aside whole rather than partly dropped.
std::expected<std::vector<InventoryEntry>, std::string> parse_inventory_file(std::string_view text);

}  // namespace dovra
