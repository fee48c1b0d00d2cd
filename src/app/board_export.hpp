#pragma once
// The exports: the boards a user sees, as CSV for a spreadsheet or as JSON, and the
// update history as CSV. Names come from the network, so every cell is escaped for
// the format it goes into.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parse/update_history_line.hpp"
#include "record/board.hpp"
#include "registry/inventory.hpp"

namespace dovra {

enum class ExportFormat { csv, json };

// "csv" or "json"; nothing for anything else.
std::optional<ExportFormat> parse_export_format(std::string_view text);

// "quorvane-boards.csv" or "quorvane-boards.json".
std::string export_file_name(ExportFormat format);

// One CSV cell: a text a spreadsheet would read as a formula (one that begins with
// = + - @, a tab or a carriage return) gets a leading apostrophe; a cell holding a
// comma, a double quote or a line break is quoted (RFC 4180).
std::string csv_cell(std::string_view text);

// One exported board: its record and what the user wrote about it.
struct ExportRow {
  Board board{};
  std::string label{};
  std::vector<std::string> tags{};
  std::string note{};
};

// A header row and one row per board, in the given order, CRLF after each row. Tags
// are joined by spaces.
std::string boards_csv(const std::vector<ExportRow>& rows);

// The boards as the page gets them, each with "label", "tags" and "note" added,
// indented by two spaces.
std::string boards_export_json(const std::vector<ExportRow>& rows);

std::string export_text(ExportFormat format, const std::vector<ExportRow>& rows);

// The boards whose id is in `ids`, in the order of `ids`, each at most once: a listed
// board as listed, else a missing one as the inventory last knew it; each with its
// inventory entry's label, tags and note.
std::vector<ExportRow> export_rows(const std::vector<Board>& listed, const std::vector<InventoryView>& inventory,
                                   const std::vector<std::string>& ids);
// Every listed board, in its order.
std::vector<ExportRow> export_rows(const std::vector<Board>& listed, const std::vector<InventoryView>& inventory);

// "quorvane-update-history.csv".
inline constexpr std::string_view kUpdateHistoryExportName = "quorvane-update-history.csv";

// The attempts in the given order as CSV: a header row, then Time and Rollout as UTC
// (2026-12-17T18:20:59Z), Board Name, Board IP, Board ID, From, To, Outcome as recorded
// ("not-back") and Seconds; CRLF after each row.
std::string update_history_csv(const std::vector<UpdateAttempt>& attempts);

// Writes `text` to `path`, replacing what was there; the error names the file.
std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view text);

}  // namespace dovra
