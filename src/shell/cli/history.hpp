#pragma once
// `dovra-cli history`: the update history, read from the file the app appends to,
// without discovery (so it also works while the window runs).

#include <memory>
#include <string>
#include <vector>

#include "parse/update_history_line.hpp"
#include "shell/cli/options.hpp"
#include "shell/cli/output.hpp"

namespace dovra::cli {

// Prints the history, newest first, of the board with the id or last address given,
// if one is: a table, the get_update_history object (--json) or CSV (--csv, as the
// window's export writes it: update_history_csv). Damaged
// lines are counted on standard error. Status 1 when the data directory is unknown.
int run_history(const CliOptions& options, Output& output);

}  // namespace dovra::cli
