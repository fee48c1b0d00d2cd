#pragma once
// The command line of dovra-cli.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace dovra::cli {

struct CliOptions {
  std::string mode{};  // "watch", "list", "add", "status", "update", "label" or "history"
  std::optional<unsigned> seconds{};
  std::optional<std::string> address{};  // for "add"; the id or address for "label" and "history"
  std::vector<std::string> addresses{};  // for "update"
  bool one_at_a_time = false;          // for "update"
  // For "update": a rollout when either is given (the other then takes its default, 1).
  std::optional<unsigned> at_once{};
  std::optional<unsigned> max_failures{};
  bool require_data = false;
  bool missing = false;                // for "list": the inventory's missing boards
  // For "label": each field given replaces the entry's; --clear empties all three first.
  std::optional<std::string> label{};
  std::optional<std::string> note{};
  std::optional<std::vector<std::string>> tags{};
  bool clear = false;
  bool json_output = false;
  bool csv_output = false;
};

// Whether `update` runs as a rollout.
inline bool is_rollout(const CliOptions& options) { return options.at_once || options.max_failures; }

// How long `update` looks for its boards unless told otherwise.
inline constexpr unsigned kUpdateFindSeconds = 20;

// The options, with each mode's default seconds filled in; or one line that says what
// is wrong with the command line.
std::expected<CliOptions, std::string> parse_options(const std::vector<std::string>& args);

// The synopsis `--help` and usage errors print.
extern const char* const kUsage;

}  // namespace dovra::cli
