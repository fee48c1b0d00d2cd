#include "shell/cli/listing.hpp"

#include "app/board_export.hpp"
#include "shell/cli/cli_app.hpp"
#include "shell/cli/end_wait.hpp"

namespace dovra::cli {

void run_list(const SharedState& state, const CliOptions& options, Output& output, const sigset_t& signals) {
  wait_for_end(options.seconds, signals);
  auto boards = get_boards(state.boards);
  if (options.json_output) {
    output.keep(dump_json(boards_json(boards)));
  } else if (options.csv_output) {
    output.keep_text(boards_csv(boards));
  } else {
    for (std::string& line : table_lines(boards)) output.keep(std::move(line));
  }
}

int run_add(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output) {
  state.known.init_from_app(*app);
  CommandResult added = call_command(app, state, "add_board", Json{{"address", *options.address}});
  if (!added) {
    print_error(added.error());
    return 1;
  }
  if (options.json_output) {
    output.keep(dump_json(*added));
  } else {
    for (std::string& line : table_lines(get_boards(state.boards))) output.keep(std::move(line));
  }
  return 0;
}

void run_status(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output,
                const sigset_t& signals) {
  wait_for_end(options.seconds, signals);
  CommandResult statuses = call_command(app, state, "discovery_status", Json::object());
  if (!statuses) {
    print_error(statuses.error());
  } else if (options.json_output) {
    output.keep(dump_json(*statuses));
  } else {
    for (std::string& line : status_lines(*statuses)) output.keep(std::move(line));
  }
}

}  // namespace dovra::cli
