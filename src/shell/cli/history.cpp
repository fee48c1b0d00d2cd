/*
 * Loads the whole update history from the app data directory, optionally keeps only one board's
 * entries, and prints them as JSON, CSV or text lines. The JSON form takes precedence over CSV.
 */
#include "shell/cli/history.hpp"

#include <cstdint>
#include <limits>

#include "app/board_export.hpp"
#include "record/terminal_text.hpp"
#include "host/app_handle.hpp"
#include "update/update_history.hpp"

namespace dovra::cli {

int run_history(const CliOptions& options, Output& output) {
  const auto dir = default_app_data_dir();
  if (!dir) {
    print_error("The update history cannot be found: " + dir.error());
    return 1;
  }
  const UpdateHistory history(*dir / kUpdateHistoryFileName);
  // No cursor and the largest possible count, so every stored entry is read in one page.
  UpdateHistoryPage page = history.read(std::nullopt, std::numeric_limits<std::size_t>::max());
  if (options.address) {
    // A board's id stays when its address changes; its address is what a person knows.
    const std::string& wanted = *options.address;
    // An entry stays when either its id or its recorded ip equals the given value.
    std::erase_if(page.entries, [&](const UpdateAttempt& e) { return e.id != wanted && e.ip != wanted; });
  }
  if (page.damaged > 0) {
    // For example, 3 damaged lines print "3 damaged lines skipped".
    const char* lines = page.damaged == 1 ? " damaged line skipped" : " damaged lines skipped";
    print_error(std::to_string(page.damaged) + lines);
  }
  if (options.json_output) {
    output.keep(dump_json(to_json(page)));
  } else if (options.csv_output) {
    output.keep_text(update_history_csv(page.entries));
  } else if (page.entries.empty()) {
    // The address comes from the command line and is passed through terminal_safe before it is
    // echoed.
    output.keep(options.address ? "No updates recorded for " + terminal_safe(*options.address)
                                : std::string("No updates recorded yet"));
  } else {
    for (std::string& line : history_lines(page.entries)) output.keep(std::move(line));
  }
  return 0;
}

}  // namespace dovra::cli
