/*
 * Implements the list, label, add and status subcommands of dovra-cli on top of the shared state.
 * Listing and status first wait for the given seconds or a signal, then read what has been
 * gathered by then. Label and add first load stored data from the app. Output goes through Output
 * as JSON or text lines, and listings also offer CSV. Label and add return a process status, which
 * is 1 on failure.
 */
#include "shell/cli/listing.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

#include "app/board_export.hpp"
#include "shell/cli/cli_app.hpp"
#include "shell/cli/end_wait.hpp"

namespace dovra::cli {

namespace {

std::map<std::string, std::string> labels_of(const std::vector<InventoryView>& inventory) {
  std::map<std::string, std::string> labels;
  for (const InventoryView& view : inventory) {
    // Boards without a label are left out. For a repeated id, emplace keeps the first label.
    if (!view.entry.label.empty()) labels.emplace(view.entry.id, view.entry.label);
  }
  return labels;
}

// The inventory's boards not in the map, most recently seen first.
void keep_missing(const std::vector<InventoryView>& inventory, const CliOptions& options, Output& output) {
  std::vector<InventoryView> missing;
  std::ranges::copy_if(inventory, std::back_inserter(missing), [](const InventoryView& v) { return !v.listed; });
  // The sort is descending by last_seen_unix, so the most recently seen board comes first.
  std::ranges::sort(missing, std::greater{}, [](const InventoryView& v) { return v.entry.last_seen_unix; });
  if (options.json_output) {
    Json list = Json::array();
    for (const InventoryView& view : missing) list.push_back(to_json(view));
    output.keep(dump_json(list));
  } else if (options.csv_output) {
    std::vector<std::string> ids;
    for (const InventoryView& view : missing) ids.push_back(view.entry.id);
    // The CSV export is given no live boards, only the missing views and their ids.
    output.keep_text(boards_csv(export_rows({}, missing, ids)));
  } else {
    for (std::string& line : missing_lines(missing, unix_now())) output.keep(std::move(line));
  }
}

}  // namespace

void run_list(const SharedState& state, const CliOptions& options, Output& output, const sigset_t& signals) {
  wait_for_end(options.seconds, signals);
  // The inventory learns of the boards listed by now before it is read.
  state.inventory.sync(seen_boards(state.boards));
  const std::vector<InventoryView> inventory = state.inventory.list();
  // With --missing, only boards absent from the live map are printed, never the map itself.
  if (options.missing) return keep_missing(inventory, options, output);
  auto boards = get_boards(state.boards);
  if (options.json_output) {
    output.keep(dump_json(boards_json(boards)));
  } else if (options.csv_output) {
    output.keep_text(boards_csv(export_rows(boards, inventory)));
  } else {
    for (std::string& line : table_lines(boards, labels_of(inventory))) output.keep(std::move(line));
  }
}

int run_label(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output) {
  state.inventory.init_from_app(*app);
  // An inventory problem is reported, but the label is still attempted.
  if (auto problem = state.inventory.problem()) print_error(*problem);
  std::string id = *options.address;
  if (!state.inventory.find(id)) {
    // A value that is not an inventory id is looked up as a board's last address; if neither
    // matches, the value is kept as given.
    if (auto at = state.inventory.id_at(id)) id = *at;
  }
  BoardNotes notes{.label = options.label, .note = options.note, .tags = options.tags};
  if (options.clear) {
    // With --clear, each field not given is set to empty. A field that was given keeps its new
    // value, so --clear --label x sets the label to x and clears the note and tags.
    if (!notes.label) notes.label = "";
    if (!notes.note) notes.note = "";
    if (!notes.tags) notes.tags.emplace();
  }
  auto view = state.inventory.set_notes(id, notes);
  if (!view) {
    // The store's generic "no id" message is reworded to name what the user typed. Any other error
    // passes through unchanged.
    print_error(view.error() == "No board with id " + id
                    ? "No board with id or last address " + *options.address + " in the inventory"
                    : view.error());
    return 1;
  }
  // The inventory is written out only after a successful change.
  state.inventory.flush();
  if (options.json_output) {
    output.keep(dump_json(to_json(*view)));
  } else {
    for (std::string& line : entry_lines(*view)) output.keep(std::move(line));
  }
  return 0;
}

int run_add(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output) {
  state.known.init_from_app(*app);
  CommandResult added = call_command(app, state, "add_board", Json{{"address", *options.address}});
  if (!added) {
    print_error(added.error());
    return 1;
  }
  if (options.json_output) {
    // With --json, the command's own answer is printed; otherwise the whole board table is
    // printed, not just the added board.
    output.keep(added->text());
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
    // A failed status query is printed, but the function returns nothing, so the caller gets no
    // failure status from it.
    print_error(statuses.error());
  } else if (options.json_output) {
    output.keep(statuses->text());
  } else {
    for (std::string& line : status_lines(statuses->json())) output.keep(std::move(line));
  }
}

}  // namespace dovra::cli
