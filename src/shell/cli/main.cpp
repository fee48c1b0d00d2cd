// dovra-cli: the headless shell. Same start-up and command table as the window;
// events and command answers go to standard output as JSON lines, commands come in
// on standard input as JSON lines (watch.hpp). The other modes discover, print once
// and end (listing.hpp, update.hpp).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "registry/known_boards.hpp"
#include "runtime/paced_writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/cli/cli_app.hpp"
#include "shell/cli/end_wait.hpp"
#include "shell/cli/history.hpp"
#include "shell/cli/listing.hpp"
#include "shell/cli/options.hpp"
#include "shell/cli/output.hpp"
#include "shell/cli/update.hpp"
#include "shell/cli/watch.hpp"
#include "update/update.hpp"

namespace dovra::cli {
namespace {

// Writes what is still waiting for the reader, until it is written, `deadline` passes
// or a signal comes; then gives up on the rest.
void finish_output(Output& output, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const sigset_t& signals) {
  output.close();
  wait_until([&] { return output.written(); }, deadline, signals);
  output.stop();
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  const auto options = parse_options(args);
  if (!options) {
    print_error("dovra-cli: " + options.error());
    std::cerr << kUsage << std::flush;
    return 2;
  }

  // Signals are taken synchronously by the main thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The history is a file the app appends to: reading it needs no start-up, so it can
  // be read while the window runs and holds the presence port.
  if (options->mode == "history") {
    auto output = std::make_shared<Output>();
    const int status = run_history(*options, *output);
    finish_output(*output, std::nullopt, signals);
    return status;
  }

  // Shorter update periods, for tests only; the product's values otherwise.
  UpdateTiming update_timing;
  if (const char* overrides = std::getenv("DOVRA_UPDATE_TIMING")) {
    auto parsed = parse_update_timing(overrides);
    if (!parsed) {
      print_error("DOVRA_UPDATE_TIMING: " + parsed.error());
      return 2;
    }
    update_timing = *parsed;
  }

  auto backend = prepare_backend();
  if (!backend) {
    print_error(backend.error());
    return 1;
  }
  (*backend)->state.update_timing = update_timing;
  const SharedState& state = (*backend)->state;
  auto output = std::make_shared<Output>();
  std::shared_ptr<UpdateReport> update_report;
  CliApp::Observer observer;
  if (options->mode == "update") {
    update_report = std::make_shared<UpdateReport>(output, options->json_output);
    observer = [update_report](std::string_view event, const Json& payload) { update_report->on_event(event, payload); };
  }
  auto app = std::make_shared<CliApp>(output, options->mode == "watch", std::move(observer));

  if (options->mode == "add" || options->mode == "label") {
    const int status = options->mode == "add" ? run_add(app, state, *options, *output)
                                              : run_label(app, state, *options, *output);
    stop_runtime();
    finish_output(*output, std::nullopt, signals);
    flush_paced_writers();
    return status;
  }

  start_discovery(**backend, app);
  int status = 0;
  // The output of `watch` is written for a bounded time after its end; the result of
  // the other modes until the reader has it, or a signal says to stop.
  std::optional<std::chrono::steady_clock::time_point> output_deadline;
  if (options->mode == "status") {
    run_status(app, state, *options, *output, signals);
  } else if (options->mode == "update") {
    status = run_update(app, state, *options, update_report, output, signals);
  } else if (options->mode == "watch") {
    output_deadline = run_watch(app, state, output, options->seconds, signals) + kEndingOutput;
  } else {
    run_list(state, *options, *output, signals);
  }
  // No task may still run while static objects are destroyed on the way out.
  stop_runtime();
  finish_output(*output, output_deadline, signals);
  // The known boards and the inventory are written by writers of their own: let them finish.
  state.inventory.flush();
  flush_paced_writers();
  std::fflush(stderr);
  return status;
}

}  // namespace
}  // namespace dovra::cli

int main(int argc, char** argv) { return dovra::cli::run(argc, argv); }
