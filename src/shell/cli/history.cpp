#include "shell/cli/history.hpp"

#include <cstdint>
#include <limits>

#include "app/board_export.hpp"
#include "record/terminal_text.hpp"
#include "host/app_handle.hpp"
#include "update/update_history.hpp"

namespace dovra::cli {

std::string history_csv(const std::vector<UpdateAttempt>& entries) {
  std::string out = "time_unix,id,ip,name,from_version,to_version,outcome,seconds,rollout\r\n";
  for (const UpdateAttempt& e : entries) {
    const std::string cells[] = {
        std::to_string(e.time_unix), e.id, e.ip, e.name, e.from_version, e.to_version.value_or(""), e.outcome,
        Json(e.seconds).dump(),  // shortest text that reads back as the same number
        e.rollout ? std::to_string(*e.rollout) : std::string(),
    };
    bool first = true;
    for (const std::string& cell : cells) {
      if (!first) out += ',';
      first = false;
      out += csv_cell(cell);
    }
    out += "\r\n";
  }
  return out;
}

int run_history(const CliOptions& options, Output& output) {
  const auto dir = default_app_data_dir();
  if (!dir) {
    print_error("The update history cannot be found: " + dir.error());
    return 1;
  }
  const UpdateHistory history(*dir / kUpdateHistoryFileName);
  UpdateHistoryPage page = history.read(std::nullopt, std::numeric_limits<std::size_t>::max());
  if (options.address) {
    // A board's id stays when its address changes; its address is what a person knows.
    const std::string& wanted = *options.address;
    std::erase_if(page.entries, [&](const UpdateAttempt& e) { return e.id != wanted && e.ip != wanted; });
  }
  if (page.damaged > 0) {
    const char* lines = page.damaged == 1 ? " damaged line skipped" : " damaged lines skipped";
    print_error(std::to_string(page.damaged) + lines);
  }
  if (options.json_output) {
    output.keep(dump_json(to_json(page)));
  } else if (options.csv_output) {
    output.keep_text(history_csv(page.entries));
  } else if (page.entries.empty()) {
    output.keep(options.address ? "No updates recorded for " + terminal_safe(*options.address)
                                : std::string("No updates recorded yet"));
  } else {
    for (std::string& line : history_lines(page.entries)) output.keep(std::move(line));
  }
  return 0;
}

}  // namespace dovra::cli
