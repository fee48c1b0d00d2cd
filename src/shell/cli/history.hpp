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

// The attempts as CSV (header time_unix,id,ip,name,from_version,to_version,outcome,
// seconds,rollout), each cell guarded as the board export guards it against being
// read as a formula.
std::string history_csv(const std::vector<UpdateAttempt>& entries);

// Prints the history, newest first, of the board with the id or last address given,
// if one is: a table, the get_update_history object (--json) or CSV (--csv). Damaged
// lines are counted on standard error. Status 1 when the data directory is unknown.
int run_history(const CliOptions& options, Output& output);

}  // namespace dovra::cli
