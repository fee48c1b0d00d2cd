#pragma once
// `dovra-cli list`, `add` and `status`: discover (or probe one address), then print
// what was found once.

#include <signal.h>

#include <memory>

#include "app/commands.hpp"
#include "shell/cli/options.hpp"
#include "shell/cli/output.hpp"

namespace dovra::cli {

// Discovers for the seconds given (or until a signal), then prints the boards as a
// table, JSON or CSV; with --missing, the inventory's boards not found.
void run_list(const SharedState& state, const CliOptions& options, Output& output, const sigset_t& signals);

// No discovery: the board is probed, listed and remembered, nothing else is sent.
// Status 1, with the reason on standard error, when no board answers.
int run_add(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output);

// No discovery: sets the label, note or tags of the inventory entry with that id, or
// last at that address, writes the file and prints the entry. Status 1, with the
// reason on standard error, for an unknown board or a refused value.
int run_label(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output);

// Discovers for the seconds given, then says what each discovery method can do here.
void run_status(const AppHandlePtr& app, const SharedState& state, const CliOptions& options, Output& output,
                const sigset_t& signals);

}  // namespace dovra::cli
