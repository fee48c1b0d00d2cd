/*
 * Reads and writes the settings JSON object, one top-level key per setting ("table_sort",
 * "alerts"). Every read parses the whole file and falls back to the default value when the file,
 * the key or its shape is unusable. Every write rereads the file under a process-wide mutex,
 * replaces one key and writes the whole object back atomically, so writing one setting does not
 * drop another.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "runtime/data_file.hpp"

namespace dovra {

namespace {

constexpr const char* kTableSortKey = "table_sort";
constexpr const char* kAlertsKey = "alerts";

// The settings file as a JSON object; empty when it is missing or damaged.
Json read_settings(const std::filesystem::path& path) {
  // The read is bounded by kSettingsMaxBytes; a failed or oversized read, unparsable text (a
  // discarded value, since exceptions are off) or a non-object top level all give an empty object.
  auto text = read_file_within(path, kSettingsMaxBytes);
  if (!text) return Json::object();
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : Json::object();
}

std::mutex& settings_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Json to_json(const TableSort& sort) {
  Json j = Json::object();
  // No column is written as JSON null, which table_sort_from_json reads back as no column.
  j["column"] = sort.column ? Json(*sort.column) : Json(nullptr);
  j["descending"] = sort.descending;
  return j;
}

bool is_table_column(std::string_view name) { return std::ranges::find(kTableColumns, name) != kTableColumns.end(); }

std::optional<TableSort> table_sort_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto column = value.find("column");
  auto descending = value.find("descending");
  // Both members must be present, and descending must be a boolean.
  if (column == value.end() || descending == value.end() || !descending->is_boolean()) return std::nullopt;
  TableSort sort;
  sort.descending = descending->get<bool>();
  // A null column means the list's own order, and descending is still kept.
  if (column->is_null()) return sort;
  // A string naming no known column rejects the whole object, so read_table_sort falls back to the
  // default.
  if (!column->is_string() || !is_table_column(column->get_ref<const std::string&>())) return std::nullopt;
  sort.column = column->get<std::string>();
  return sort;
}

namespace {

// Replaces one member of the settings file; the others are kept.
std::expected<void, std::string> write_setting(const std::filesystem::path& path, const char* key, Json value) {
  // The lock covers read, change and write, so two writers in this process cannot both read the
  // old file and lose one update; other processes are not covered by it.
  std::lock_guard lock(settings_write_mutex());
  std::error_code ignored;
  // Errors here are ignored; a folder that truly cannot be made shows up as a failed write.
  std::filesystem::create_directories(path.parent_path(), ignored);
  remove_abandoned_temp_files(path);
  // A damaged file reads as empty, so writing one setting replaces the damaged content with just
  // that key.
  Json settings = read_settings(path);
  settings[key] = std::move(value);
  auto written = write_file_atomically(path, dump_json(settings) + "\n");
  if (!written) return std::unexpected("Could not write " + path.string() + ": " + written.error());
  return {};
}

template <typename T>
T read_setting(const std::filesystem::path& path, const char* key, std::optional<T> (*from_json)(const Json&)) {
  const Json settings = read_settings(path);
  auto it = settings.find(key);
  // A missing key, or a value from_json rejects, yields T{}, the struct's defaults; for
  // AlertSettings that is missing and back on, new_board off, labelled_only on.
  if (it == settings.end()) return {};
  return from_json(*it).value_or(T{});
}

}  // namespace

TableSort read_table_sort(const std::filesystem::path& path) {
  return read_setting(path, kTableSortKey, table_sort_from_json);
}

std::expected<void, std::string> write_table_sort(const std::filesystem::path& path, const TableSort& sort) {
  return write_setting(path, kTableSortKey, to_json(sort));
}

Json to_json(const AlertSettings& alerts) {
  return Json{{"missing", alerts.missing},
              {"back", alerts.back},
              {"new_board", alerts.new_board},
              {"labelled_only", alerts.labelled_only}};
}

std::optional<AlertSettings> alert_settings_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AlertSettings alerts;
  // Each of the four keys must be present and boolean; one bad member rejects the whole object
  // instead of mixing stored and default values.
  for (auto [key, field] : {std::pair{"missing", &alerts.missing}, std::pair{"back", &alerts.back},
                            std::pair{"new_board", &alerts.new_board},
                            std::pair{"labelled_only", &alerts.labelled_only}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  return alerts;
}

AlertSettings read_alert_settings(const std::filesystem::path& path) {
  return read_setting(path, kAlertsKey, alert_settings_from_json);
}

std::expected<void, std::string> write_alert_settings(const std::filesystem::path& path, const AlertSettings& alerts) {
  return write_setting(path, kAlertsKey, to_json(alerts));
}

std::expected<std::filesystem::path, std::string> settings_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  // Passes on the shell's error when it has no data directory.
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSettingsFileName;
}

}  // namespace dovra
