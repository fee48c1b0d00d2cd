/*
 * Turns the boards a user chose into export text and files. export_rows joins listed boards with
 * inventory entries by id, using the inventory's last record for boards no longer listed.
 * export_text renders the rows either as CSV, cell by cell through csv_cell, or as JSON from each
 * board's to_json plus the user's label, tags and note. update_history_csv renders update attempts
 * with UTC times in the same CSV escaping. write_export_file then writes the text with POSIX
 * calls, continuing after short or interrupted writes.
 */
#include "app/board_export.hpp"

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "registry/registry.hpp"

namespace dovra {

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "csv") return ExportFormat::csv;
  if (text == "json") return ExportFormat::json;
  return std::nullopt;
}

std::string export_file_name(ExportFormat format) {
  return format == ExportFormat::csv ? "quorvane-boards.csv" : "quorvane-boards.json";
}

std::string csv_cell(std::string_view raw) {
  // The test runs on the repaired text. "-5" becomes "'-5", "a,b" becomes "\"a,b\"", and "=1,2"
  // gets both: "\"'=1,2\"".
  std::string text = repair_utf8(raw);
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // Each double quote is doubled inside the quotes: He said "hi" becomes "He said ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string boards_csv(const std::vector<ExportRow>& rows) {
  std::string out = "Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update,Label,Tags,Note\r\n";
  for (const ExportRow& row : rows) {
    const Board& b = row.board;
    std::string tags;
    // All tags go into one cell, separated by single spaces.
    for (const std::string& tag : row.tags) tags += (tags.empty() ? "" : " ") + tag;
    const std::string uptime = b.uptime.value_or("");
    const std::string& joined_tags = tags;
    // Nine cells, each followed by a comma, then the note with CRLF: ten cells in all, matching
    // the header.
    for (const std::string* field : {&b.hostname, &b.board_type, &b.firmware_version, &b.ip, &b.id, &uptime,
                                     &b.update_label, &row.label, &joined_tags}) {
      out += csv_cell(*field);
      out += ',';
    }
    out += csv_cell(row.note);
    out += "\r\n";
  }
  return out;
}

namespace {

std::string utc_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  char text[32] = "";
  // When gmtime_r cannot convert the time, the text stays empty and so does the cell.
  if (::gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string update_history_csv(const std::vector<UpdateAttempt>& attempts) {
  std::string out = "Time,Board Name,Board IP,Board ID,From,To,Outcome,Seconds,Rollout\r\n";
  for (const UpdateAttempt& a : attempts) {
    char seconds[32];
    // One decimal place, so 12.345 seconds is written as "12.3".
    std::snprintf(seconds, sizeof seconds, "%.1f", a.seconds);
    const std::string rollout = a.rollout ? utc_text(*a.rollout) : "";
    for (const std::string& field : {utc_text(a.time_unix), a.name, a.ip, a.id, a.from_version,
                                     a.to_version.value_or(""), a.outcome, std::string(seconds)}) {
      out += csv_cell(field);
      out += ',';
    }
    out += csv_cell(rollout);
    out += "\r\n";
  }
  return out;
}

std::string boards_export_json(const std::vector<ExportRow>& rows) {
  Json list = Json::array();
  for (const ExportRow& row : rows) {
    Json item = to_json(row.board);
    item["label"] = row.label;
    item["tags"] = row.tags;
    item["note"] = row.note;
    list.push_back(std::move(item));
  }
  // With error_handler_t::replace, invalid UTF-8 in a string becomes U+FFFD instead of making dump
  // throw. The output ends with a newline.
  return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string export_text(ExportFormat format, const std::vector<ExportRow>& rows) {
  return format == ExportFormat::csv ? boards_csv(rows) : boards_export_json(rows);
}

namespace {

ExportRow row_of(Board board, const InventoryEntry* entry) {
  ExportRow row{.board = std::move(board)};
  if (entry != nullptr) {
    row.label = entry->label;
    row.tags = entry->tags;
    row.note = entry->note;
  }
  return row;
}

// A missing board as the inventory last knew it.
Board board_of(const InventoryEntry& entry) {
  Board board;
  board.id = entry.id;
  board.hostname = entry.hostname;
  board.board_type = entry.board_type;
  board.ip = entry.ip;
  board.firmware_version = entry.firmware_version;
  return board;
}

}  // namespace

std::vector<ExportRow> export_rows(const std::vector<Board>& listed, const std::vector<InventoryView>& inventory,
                                   const std::vector<std::string>& ids) {
  // The maps and `taken` key string_views into `listed`, `inventory` and `ids`, which must outlive
  // this call.
  std::unordered_map<std::string_view, const Board*> boards;
  for (const Board& b : listed) boards.emplace(b.id, &b);
  std::unordered_map<std::string_view, const InventoryEntry*> entries;
  for (const InventoryView& view : inventory) entries.emplace(view.entry.id, &view.entry);
  std::vector<ExportRow> out;
  std::unordered_set<std::string_view> taken;
  for (const std::string& id : ids) {
    // ids {"a", "b", "a"} yield rows for a and b only.
    if (!taken.insert(id).second) continue;  // each board once
    auto entry = entries.find(id);
    const InventoryEntry* notes = entry == entries.end() ? nullptr : entry->second;
    if (auto board = boards.find(id); board != boards.end()) {
      out.push_back(row_of(*board->second, notes));
    } else if (notes != nullptr) {
      out.push_back(row_of(board_of(*notes), notes));
    }
  }
  return out;
}

std::vector<ExportRow> export_rows(const std::vector<Board>& listed, const std::vector<InventoryView>& inventory) {
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const Board& b : listed) ids.push_back(b.id);
  return export_rows(listed, inventory, ids);
}

std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view text) {
  auto failed = [&](int err) {
    return std::unexpected("Could not write " + path.string() + ": " + std::strerror(err));
  };
  // O_TRUNC replaces an existing file in place. The mode 0644 applies only when the file is
  // created, minus the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is retried. A short write continues from `done`.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error can surface only at close, so close's result is checked too.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace dovra
