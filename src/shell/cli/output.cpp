#include "shell/cli/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "record/terminal_text.hpp"

namespace dovra::cli {

namespace {

std::string board_list_line(const BoardListSnapshot& list) {
  return R"({"event":"boards-updated","payload":)" + list.json + "}\n";
}

void note_dropped(std::size_t dropped) {
  print_error("Standard output is not read fast enough: " + std::to_string(dropped) + " events dropped");
}

}  // namespace

Output::Output()
    : writer_(STDOUT_FILENO),
      ordered_([this](const std::string& text) { return writer_.write(text); }, [this] { writer_.interrupt(); },
               board_list_line, note_dropped) {}

void Output::stop() {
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
  std::string name = !b.hostname.empty() ? b.hostname : (!b.ip.empty() ? b.ip : "Unknown");
  std::string firmware = b.firmware_version == "factory" ? "Awaiting setup" : display_or_dash(b.firmware_version);
  std::string data = "\u2014";
  if (b.enrichment_status != EnrichmentStatus::Pending && b.receiving_data) {
    if (*b.receiving_data) {
      data = b.frame_rate ? std::to_string(static_cast<long long>(std::llround(*b.frame_rate))) + " fps" : "Active";
    } else {
      data = "Idle";
    }
  }
  std::string uptime = b.uptime && !b.uptime->empty() ? *b.uptime
                       : b.enrichment_status == EnrichmentStatus::Pending ? "Scanning\u2026"
                       : b.enrichment_status == EnrichmentStatus::Failed  ? "Unreachable"
                                                                          : "\u2014";
  std::vector<std::string> row = {name, display_or_dash(b.board_type), firmware, display_or_dash(b.ip), data, uptime};
  for (std::string& cell : row) cell = terminal_safe(cell);
  return row;
}

// Width in code points, which is close enough for board names in a terminal.
std::size_t text_width(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<std::string> table_lines(const std::vector<Board>& boards) {
  std::vector<std::vector<std::string>> rows = {{"Board Name", "Board Type", "Firmware", "Board IP", "Data", "Up Time"}};
  for (const Board& b : boards) rows.push_back(table_row(b));
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - text_width(row[i]) + 2, ' ');
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> status_lines(const Json& statuses) {
  std::vector<std::string> lines;
  for (const auto& s : statuses) {
    lines.push_back(terminal_safe(s.value("name", "") + ": " + (s.value("works", false) ? "works" : "does not work")));
    lines.push_back("  " + terminal_safe(s.value("summary", "")));
    if (const std::string advice = s.value("advice", ""); !advice.empty()) {
      lines.push_back("  What to do: " + terminal_safe(advice));
    }
  }
  return lines;
}

}  // namespace dovra::cli
