#include "app/settings.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "runtime/data_file.hpp"

namespace dovra {

namespace {

constexpr const char* kTableSortKey = "table_sort";

// The settings file as a JSON object; empty when it is missing or damaged.
Json read_settings(const std::filesystem::path& path) {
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
  j["column"] = sort.column ? Json(*sort.column) : Json(nullptr);
  j["descending"] = sort.descending;
  return j;
}

bool is_table_column(std::string_view name) { return std::ranges::find(kTableColumns, name) != kTableColumns.end(); }

std::optional<TableSort> table_sort_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto column = value.find("column");
  auto descending = value.find("descending");
  if (column == value.end() || descending == value.end() || !descending->is_boolean()) return std::nullopt;
  TableSort sort;
  sort.descending = descending->get<bool>();
  if (column->is_null()) return sort;
  if (!column->is_string() || !is_table_column(column->get_ref<const std::string&>())) return std::nullopt;
  sort.column = column->get<std::string>();
  return sort;
}

TableSort read_table_sort(const std::filesystem::path& path) {
  const Json settings = read_settings(path);
  auto it = settings.find(kTableSortKey);
  if (it == settings.end()) return {};
  return table_sort_from_json(*it).value_or(TableSort{});
}

std::expected<void, std::string> write_table_sort(const std::filesystem::path& path, const TableSort& sort) {
  std::lock_guard lock(settings_write_mutex());
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  remove_abandoned_temp_files(path);
  Json settings = read_settings(path);
  settings[kTableSortKey] = to_json(sort);
  auto written = write_file_atomically(path, dump_json(settings) + "\n");
  if (!written) return std::unexpected("Could not write " + path.string() + ": " + written.error());
  return {};
}

std::expected<std::filesystem::path, std::string> settings_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSettingsFileName;
}

}  // namespace dovra
