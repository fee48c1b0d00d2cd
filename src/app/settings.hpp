#pragma once
// The user's settings that outlive a run, kept in settings.json beside
// known_boards.json: the board table's sort order and when to raise desktop alerts.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace dovra {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// A settings file longer than this is taken for damaged.
inline constexpr std::size_t kSettingsMaxBytes = 64 * 1024;

// The board table's columns, by the names the page sorts by: Board Name, Label, Board
// Type, Firmware, Board IP, Data, Up Time.
inline constexpr std::array<std::string_view, 7> kTableColumns = {"name",  "label", "type",  "firmware",
                                                                  "ip",    "data",  "uptime"};

// The column the table is sorted by; none: the board list's own order (the default).
struct TableSort {
  std::optional<std::string> column;
  bool descending = false;
  bool operator==(const TableSort&) const = default;
};

bool is_table_column(std::string_view name);

// {"column": string or null, "descending": bool}
Json to_json(const TableSort& sort);
// Reads that object; nothing for any other shape or a column not in kTableColumns.
std::optional<TableSort> table_sort_from_json(const Json& value);

// The sort kept in the settings file at `path`; the default when the file is
// missing, damaged or longer than kSettingsMaxBytes.
TableSort read_table_sort(const std::filesystem::path& path);
// Keeps `sort` in the settings file at `path` (its folder is made if missing),
// written whole and renamed into place; other settings in the file are kept. Calls
// are serialised within the process.
std::expected<void, std::string> write_table_sort(const std::filesystem::path& path, const TableSort& sort);

// When a desktop notification tells of boards that went missing, came back or
// appeared. By default only boards the user labelled raise the first two.
struct AlertSettings {
  bool missing = true;
  bool back = true;
  bool new_board = false;
  bool labelled_only = true;
  bool operator==(const AlertSettings&) const = default;
};
// {"missing": bool, "back": bool, "new_board": bool, "labelled_only": bool}
Json to_json(const AlertSettings& alerts);
// Reads that object; nothing for any other shape.
std::optional<AlertSettings> alert_settings_from_json(const Json& value);
// As for the sort: the default when missing or damaged; other settings are kept.
AlertSettings read_alert_settings(const std::filesystem::path& path);
std::expected<void, std::string> write_alert_settings(const std::filesystem::path& path, const AlertSettings& alerts);

// The settings file in the shell's data directory.
std::expected<std::filesystem::path, std::string> settings_path(const AppHandle& app);

}  // namespace dovra
