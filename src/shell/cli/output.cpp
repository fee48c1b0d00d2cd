/*
 * Builds what dovra-cli prints. Output joins an OrderedOutput to a DescriptorWriter on standard
 * output and wraps each board list as a boards-updated JSON line. The free functions turn boards,
 * inventory entries, update attempts and discovery statuses into lines for a person. The tables
 * build rows of strings and pass them to aligned_lines, which makes each cell terminal-safe and
 * pads the columns. entry_lines and status_lines pass their own text through terminal_safe.
 */
#include "shell/cli/output.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <iostream>
#include <sstream>

#include "record/terminal_text.hpp"

namespace dovra::cli {

namespace {

// list.json goes in unchanged as the payload, and the line carries its own newline because list
// texts bypass Output::event.
std::string board_list_line(const BoardListSnapshot& list) {
  return R"({"event":"boards-updated","payload":)" + list.json + "}\n";
}

// Called from the writer thread of OrderedOutput with the count of events dropped since the last
// note.
void note_dropped(std::size_t dropped) {
  print_error("Standard output is not read fast enough: " + std::to_string(dropped) + " events dropped");
}

}  // namespace

// writer_ is declared before ordered_, so it exists before the writer thread can call it through
// the captured this.
Output::Output()
    : writer_(STDOUT_FILENO),
      ordered_([this](const std::string& text) { return writer_.write(text); }, [this] { writer_.interrupt(); },
               board_list_line, note_dropped) {}

void Output::stop() {
  // Nothing is printed when no line was left, which includes a writer that had already given up.
  if (const std::size_t left = ordered_.stop(); left > 0) {
    print_error("Standard output is not read: " + std::to_string(left) + " lines not written");
  }
}

void print_error(std::string_view message) {
  // One write per line, so that lines from several threads do not interleave.
  std::ostringstream line;
  line << terminal_safe(message) << '\n';
  std::cerr << line.str() << std::flush;
}

namespace {

std::string display_or_dash(const std::string& text) { return text.empty() ? "\u2014" : text; }

std::vector<std::string> table_row(const Board& b) {
  // The name falls back from hostname to IP, then to "Unknown".
  std::string name = !b.hostname.empty() ? b.hostname : (!b.ip.empty() ? b.ip : "Unknown");
  std::string firmware = b.firmware_version == "factory" ? "Awaiting setup" : display_or_dash(b.firmware_version);
  std::string data = "\u2014";
  // Data stays a dash while enrichment is pending or receiving_data is unknown. A frame rate
  // rounds to whole fps, so 29.6 gives "30 fps", and a receiving board without a rate shows
  // "Active".
  if (b.enrichment_status != EnrichmentStatus::Pending && b.receiving_data) {
    if (*b.receiving_data) {
      data = b.frame_rate ? std::to_string(static_cast<long long>(std::llround(*b.frame_rate))) + " fps" : "Active";
    } else {
      data = "Idle";
    }
  }
  // A non-empty uptime wins; otherwise the enrichment state picks "Scanning…", "Unreachable" or a
  // dash.
  std::string uptime = b.uptime && !b.uptime->empty() ? *b.uptime
                       : b.enrichment_status == EnrichmentStatus::Pending ? "Scanning\u2026"
                       : b.enrichment_status == EnrichmentStatus::Failed  ? "Unreachable"
                                                                          : "\u2014";
  return {name, display_or_dash(b.board_type), firmware, display_or_dash(b.ip), data, uptime};
}

// Width in code points, which is close enough for board names in a terminal.
std::size_t text_width(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
  // one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

namespace {

// Rows as lines of left-aligned columns two spaces apart; the cells are terminal-safe.
std::vector<std::string> aligned_lines(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows)
    for (std::string& cell : row) cell = terminal_safe(cell);
  // Column count and widths come from the first row, which every caller makes the header.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Each cell is padded to its column's width plus two, e.g. width 10 and a 4-wide cell give 8
      // spaces; the last cell gets none, so lines end without spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - text_width(row[i]) + 2, ' ');
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<std::string> table_lines(const std::vector<Board>& boards, const std::map<std::string, std::string>& labels) {
  // The Label column appears only when some board's id is a key of labels.
  const bool any_label = std::ranges::any_of(boards, [&](const Board& b) { return labels.contains(b.id); });
  std::vector<std::vector<std::string>> rows = {{"Board Name", "Board Type", "Firmware", "Board IP", "Data", "Up Time"}};
  if (any_label) rows[0].insert(rows[0].begin() + 1, "Label");
  for (const Board& b : boards) {
    rows.push_back(table_row(b));
    if (!any_label) continue;
    auto label = labels.find(b.id);
    // Each row gets its label at position 1, matching the header, with a dash for a board without
    // one.
    rows.back().insert(rows.back().begin() + 1, label == labels.end() ? "\u2014" : label->second);
  }
  return aligned_lines(std::move(rows));
}

std::string seen_ago(std::uint64_t last_seen_unix, std::uint64_t now_unix) {
  // A last-seen time later than now counts as 0, which reads "just now".
  const std::uint64_t ago = now_unix > last_seen_unix ? now_unix - last_seen_unix : 0;
  if (ago < 60) return "just now";
  if (ago < 3600) return std::to_string(ago / 60) + " min ago";
  // Example: 59 s gives "just now", 150 s "2 min ago", 7200 s "2 h ago", 172799 s "47 h ago", and
  // 172800 s "2 days ago".
  if (ago < 2 * 86400) return std::to_string(ago / 3600) + " h ago";
  return std::to_string(ago / 86400) + " days ago";
}

std::vector<std::string> missing_lines(const std::vector<InventoryView>& missing, std::uint64_t now_unix) {
  std::vector<std::vector<std::string>> rows = {{"Label / Name", "Last IP", "Firmware", "Last Seen", "Tags"}};
  for (const InventoryView& view : missing) {
    const InventoryEntry& e = view.entry;
    std::string tags;
    for (const std::string& tag : e.tags) tags += (tags.empty() ? "" : " ") + tag;
    // A label, when set, replaces the hostname in the first column.
    rows.push_back({!e.label.empty() ? e.label : display_or_dash(e.hostname), display_or_dash(e.ip),
                    display_or_dash(e.firmware_version), seen_ago(e.last_seen_unix, now_unix),
                    display_or_dash(tags)});
  }
  return aligned_lines(std::move(rows));
}

std::vector<std::string> entry_lines(const InventoryView& view) {
  const InventoryEntry& e = view.entry;
  std::string tags;
  for (const std::string& tag : e.tags) tags += (tags.empty() ? "" : " ") + tag;
  std::vector<std::string> lines = {
      "Board " + e.id + " (" + display_or_dash(e.hostname) + ", last at " + display_or_dash(e.ip) + ")",
      "  Label: " + display_or_dash(e.label),
      "  Tags:  " + display_or_dash(tags),
  };
  // A note keeps its own lines, each indented under the heading.
  const std::string note = display_or_dash(e.note);
  std::size_t begin = 0;
  // The note is split at each newline: a note without one gives one line, a trailing newline gives
  // an empty last line, and an empty note gives the dash.
  for (bool first = true;; first = false) {
    const std::size_t end = note.find('\n', begin);
    lines.push_back((first ? "  Note:  " : "         ") + note.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // terminal_safe runs after the split, so the note's newlines are already line breaks and never
  // reach it.
  for (std::string& line : lines) line = terminal_safe(line);
  return lines;
}

// An outcome not listed here is shown as it is.
std::string outcome_words(const std::string& outcome) {
  if (outcome == "updated") return "updated";
  if (outcome == "unchanged") return "not updated";
  if (outcome == "not-back") return "did not come back";
  if (outcome == "start-failed") return "could not start";
  if (outcome == "no-data") return "no data after update";
  if (outcome == "not-listed") return "left the list";
  return outcome;
}

std::string local_minute(std::int64_t time_unix) {
  const auto t = static_cast<time_t>(time_unix);
  tm local{};
  char text[32] = "";
  // A time that localtime_r cannot convert, or a text that does not fit in 32 bytes, gives a dash.
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
    return "\u2014";
  }
  return text;
}

std::vector<std::string> history_lines(const std::vector<UpdateAttempt>& entries) {
  std::vector<std::vector<std::string>> rows = {{"Time", "Board Name", "Board IP", "Firmware", "Outcome", "Seconds"}};
  for (const UpdateAttempt& e : entries) {
    rows.push_back({local_minute(e.time_unix), display_or_dash(e.name), display_or_dash(e.ip),
                    display_or_dash(e.from_version) + " \u2192 " + display_or_dash(e.to_version.value_or("")),
                    outcome_words(e.outcome), std::to_string(std::llround(e.seconds))});
  }
  return aligned_lines(std::move(rows));
}

std::vector<std::string> status_lines(const Json& statuses) {
  std::vector<std::string> lines;
  for (const auto& s : statuses) {
    // A status without a name prints an empty name, and one without "works" counts as not working.
    lines.push_back(terminal_safe(s.value("name", "") + ": " + (s.value("works", false) ? "works" : "does not work")));
    lines.push_back("  " + terminal_safe(s.value("summary", "")));
    // The advice line is added only when the advice is not empty.
    if (const std::string advice = s.value("advice", ""); !advice.empty()) {
      lines.push_back("  What to do: " + terminal_safe(advice));
    }
  }
  return lines;
}

}  // namespace dovra::cli
