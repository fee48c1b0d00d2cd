#pragma once
// `dovra-cli update`: finds the boards asked for, updates them, reports each step.

#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "shell/cli/options.hpp"
#include "shell/cli/output.hpp"

namespace dovra::cli {

// What `update` hears of the updates of its boards (and of no others), from the
// threads that emit it; prints it as it comes.
class UpdateReport {
public:
  UpdateReport(std::shared_ptr<Output> output, bool json) : output_(std::move(output)), json_(json) {}

  // The addresses of the boards to report on, once known.
  void follow(std::vector<std::string> ips);
  void on_event(std::string_view event, const Json& payload);

  std::optional<Json> sequence_end() const;
  std::optional<Json> rollout_end() const;
  std::map<std::string, std::string> results() const;

  // The line a person reads for one event, as terminal_safe shows it.
  static std::string human_line(std::string_view event, const Json& payload);

private:
  const std::shared_ptr<Output> output_;
  const bool json_;
  mutable std::mutex mutex_;
  std::vector<std::string> ips_;
  std::map<std::string, std::string> last_step_;
  std::map<std::string, std::string> results_;  // outcome by address
  std::optional<Json> sequence_end_;
  std::optional<Json> rollout_end_;
};

// The lines that end a rollout for a person: one per board not updated, then
// "10 updated · 2 failed · 3 not started" (a count of 0 left out, but for "updated").
std::vector<std::string> rollout_end_lines(const Json& end);

// Each address (dotted quad or host name) once, trimmed, as given.
std::vector<std::string> distinct_addresses(const std::vector<std::string>& given);

// Discovers until every address has a board (or the time is up), then updates them,
// one at a time, all at once or as a rollout; status 0 only when every one was
// updated. A signal during a rollout cancels it: the boards under way are followed to
// their outcomes (a second signal stops that wait). A host name
// is probed as `add` does, and its board updated at the address it reports.
int run_update(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
               const std::shared_ptr<UpdateReport>& report, const std::shared_ptr<Output>& output,
               const sigset_t& signals);

}  // namespace dovra::cli
