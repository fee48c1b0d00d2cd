#pragma once
// What dovra-cli prints: its standard output (written by a thread of its own, so no
// thread that gives a line ever waits for the reader), the lines it prints for a person
// (the board table, the discovery status), and its messages on standard error. Every
// text meant for a person goes through terminal_safe: a board's name, model or
// firmware, or an error that quotes one, never reaches the terminal as control codes.
// JSON lines are for programs and stay exact (JSON escapes the C0 controls itself).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "parse/update_history_line.hpp"
#include "record/board.hpp"
#include "registry/inventory.hpp"
#include "shell/cli/descriptor_writer.hpp"
#include "shell/cli/ordered_output.hpp"

namespace dovra::cli {

class Output {
public:
  Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // An event's line: dropped, oldest first, when too many wait for a reader.
  void event(std::string line) { ordered_.event(std::move(line) + '\n'); }
  // A line that is always written (an answer, a result, a table row).
  void keep(std::string line) { ordered_.keep(std::move(line) + '\n'); }
  // Text written as it is (CSV, with its own line ends).
  void keep_text(std::string text) { ordered_.keep(std::move(text)); }
  void list_changed(const AppHandle::BoardListSource& take) { ordered_.list_changed(take); }

  // Waits while answers the reader has not taken hold kMaxKeptBytes or more; false
  // once the output is closed. The command reader calls it before each command.
  bool wait_for_room() { return ordered_.wait_for_room(kMaxKeptBytes); }
  static constexpr std::size_t kMaxKeptBytes = 8u << 20;

  // Takes no more lines; those waiting are still written.
  void close() { ordered_.close(); }
  bool written() { return ordered_.written(); }
  // Gives up on what the reader has not taken, and says so on standard error.
  void stop();

private:
  DescriptorWriter writer_;
  OrderedOutput ordered_;
};

// One message on standard error, shown as terminal_safe shows it.
void print_error(std::string_view message);

// The board table: a header and one row per board, columns padded, each cell shown as
// terminal_safe shows it. A Label column (from `labels`, by board id) comes second
// when any board has a label.
std::vector<std::string> table_lines(const std::vector<Board>& boards,
                                     const std::map<std::string, std::string>& labels = {});

// "just now", "5 min ago", "2 h ago", "3 days ago".
std::string seen_ago(std::uint64_t last_seen_unix, std::uint64_t now_unix);

// The missing boards of the inventory as a table: label or name, last address,
// firmware, when last seen, tags.
std::vector<std::string> missing_lines(const std::vector<InventoryView>& missing, std::uint64_t now_unix);

// One inventory entry for a person: the board, then its label, tags and note.
std::vector<std::string> entry_lines(const InventoryView& view);

// What an update's outcome says to a person: "did not come back", "no data after update".
std::string outcome_words(const std::string& outcome);

// Update attempts as a table, in the order given: when (local time, to the minute),
// board name, address, "from → to", the outcome in words, seconds.
std::vector<std::string> history_lines(const std::vector<UpdateAttempt>& entries);

// "2026-12-17 18:59" in the local time zone.
std::string local_minute(std::int64_t time_unix);

// The discovery status, one paragraph per method: its name and verdict, what it does
// here, what to do.
std::vector<std::string> status_lines(const Json& statuses);

}  // namespace dovra::cli
