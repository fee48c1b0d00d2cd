/*
 * Turns dovra-cli's arguments into CliOptions: the first word must be one of seven modes, and each
 * later argument is either an option that only some modes take or a positional address. Options
 * that carry a value take it from the next argument and advance the loop index past it. The first
 * argument that breaks a rule ends the parse with a one-line message returned through
 * std::unexpected. After the loop, rules that need every argument are checked, and the modes that
 * discover get their default seconds.
 */
#include "shell/cli/options.hpp"

#include <charconv>
#include <climits>
#include <set>

#include "update/update_rollout.hpp"

namespace dovra::cli {

// Each mode accepted by parse_options has a line here; main prints this to standard output for
// --help and to standard error after a usage error.
const char* const kUsage =
    "usage: dovra-cli watch [--seconds N]\n"
    "       dovra-cli list [--missing] [--seconds N] [--json | --csv]\n"
    "       dovra-cli add ADDRESS [--json]\n"
    "       dovra-cli status [--seconds N] [--json]\n"
    "       dovra-cli update [--one-at-a-time | --at-once N] [--max-failures F] [--require-data] [--seconds N] "
    "[--json] ADDRESS...\n"
    "       dovra-cli label ID|ADDRESS [--label TEXT] [--note TEXT] [--tag T]... [--clear] [--json]\n"
    "       dovra-cli history [--json | --csv] [ID|ADDRESS]\n"
    "       dovra-cli --help\n";

namespace {

// Only a plain decimal number with nothing around it is accepted: "12" gives 12, while "", " 12",
// "12s", "-1" and anything past UINT_MAX give nullopt, because from_chars either stops early or
// reports out of range.
std::optional<unsigned> parse_seconds(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// The number after `option` within [low, high]; or one line saying what is wrong.
std::expected<unsigned, std::string> bounded_number(const std::vector<std::string>& args, std::size_t& i,
                                                    unsigned low, unsigned high, const std::string& range) {
  const std::string& option = args[i];
  // When the option is the last argument, the message names only the wanted range, as in
  // "--at-once needs a whole number from 1 to N".
  if (i + 1 == args.size()) return std::unexpected(option + " needs " + range);
  // The caller's loop index moves onto the value, so the loop skips it; on an error it still
  // points at the bad value, which the message quotes.
  const auto value = parse_seconds(args[++i]);
  if (!value || *value < low || *value > high) return std::unexpected(option + " needs " + range + ", not " + args[i]);
  return *value;
}

}  // namespace

std::expected<CliOptions, std::string> parse_options(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("no command given"));
  CliOptions options;
  options.mode = args[0];
  const std::string& mode = options.mode;
  static const std::set<std::string> kModes = {"watch", "list", "add", "status", "update", "label", "history"};
  if (!kModes.contains(mode)) return std::unexpected("unknown command: " + mode);
  // Shared wording for an option the mode does not take, e.g. `list --clear` gives "`list` takes
  // no --clear".
  auto not_here = [&](const std::string& arg) {
    return std::unexpected("`" + mode + "` takes no " + arg);
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Built for each argument so that it can advance the loop's i. Only `label` takes text
    // options, and the next argument is taken whole, even when it starts with "--". A repeated
    // --label or --note keeps the last text.
    auto text_value = [&](std::optional<std::string>& field) -> std::expected<void, std::string> {
      if (mode != "label") return not_here(arg);
      if (i + 1 == args.size()) return std::unexpected(arg + " needs a text");
      field = args[++i];
      return {};
    };
    if (arg == "--label" || arg == "--note") {
      if (auto taken = text_value(arg == "--label" ? options.label : options.note); !taken) return std::unexpected(taken.error());
    } else if (arg == "--tag") {
      std::optional<std::string> tag;
      if (auto taken = text_value(tag); !taken) return std::unexpected(taken.error());
      // The first --tag turns tags from nullopt into a list, so the check after the loop sees that
      // a tag was given; every later --tag adds to that list.
      if (!options.tags) options.tags.emplace();
      options.tags->push_back(std::move(*tag));
    } else if (arg == "--clear") {
      if (mode != "label") return not_here(arg);
      options.clear = true;
    } else if (arg == "--missing") {
      if (mode != "list") return not_here(arg);
      options.missing = true;
    } else if (arg == "--seconds") {
      // A repeated --seconds keeps the last value, and 0 is accepted.
      if (mode == "add" || mode == "label" || mode == "history") return not_here(arg);
      if (i + 1 == args.size()) return std::unexpected(std::string("--seconds needs a number"));
      options.seconds = parse_seconds(args[++i]);
      if (!options.seconds) return std::unexpected("--seconds needs a whole number, not " + args[i]);
    } else if (arg == "--json") {
      if (mode == "watch") return not_here(arg);
      // Whichever of --json and --csv comes second is refused, so at most one of the two flags is
      // ever set.
      if (options.csv_output) return std::unexpected(std::string("--json and --csv exclude each other"));
      options.json_output = true;
    } else if (arg == "--csv") {
      if (mode != "list" && mode != "history") return not_here(arg);
      if (options.json_output) return std::unexpected(std::string("--json and --csv exclude each other"));
      options.csv_output = true;
    } else if (arg == "--one-at-a-time") {
      if (mode != "update") return not_here(arg);
      options.one_at_a_time = true;
    } else if (arg == "--at-once" || arg == "--max-failures") {
      if (mode != "update") return not_here(arg);
      const bool at_once = arg == "--at-once";
      // --at-once is bounded by kMaxRolloutAtOnce and --max-failures only from below, so 0 is
      // refused for both.
      auto number = at_once ? bounded_number(args, i, 1, kMaxRolloutAtOnce,
                                             "a whole number from 1 to " + std::to_string(kMaxRolloutAtOnce))
                            : bounded_number(args, i, 1, UINT_MAX, "a whole number of at least 1");
      if (!number) return std::unexpected(number.error());
      (at_once ? options.at_once : options.max_failures) = *number;
    } else if (arg == "--require-data") {
      if (mode != "update") return not_here(arg);
      options.require_data = true;
    } else if (arg.starts_with("--")) {
      return std::unexpected("unknown option: " + arg);
    } else if ((mode == "add" || mode == "label" || mode == "history") && !options.address) {
      options.address = arg;
    } else if (mode == "update") {
      options.addresses.push_back(arg);
    } else if (mode == "add" || mode == "label" || mode == "history") {
      return std::unexpected("`" + mode + "` takes one address, not also " + arg);
    } else {
      return std::unexpected("`" + mode + "` takes no address: " + arg);
    }
  }
  // From here on the rules need the whole command line. The option pairs below can only be set in
  // `update`, because every other mode refuses them.
  if (mode == "add" && !options.address) return std::unexpected(std::string("`add` needs an address"));
  if (mode == "label" && !options.address) return std::unexpected(std::string("`label` needs a board's id or address"));
  if (mode == "label" && !options.clear && !options.label && !options.note && !options.tags) {
    return std::unexpected(std::string("`label` needs --label, --note, --tag or --clear"));
  }
  if (mode == "update" && options.addresses.empty()) {
    return std::unexpected(std::string("`update` needs at least one address"));
  }
  if (options.one_at_a_time && options.at_once) {
    return std::unexpected(std::string("--one-at-a-time and --at-once exclude each other"));
  }
  if (options.one_at_a_time && options.max_failures) {
    return std::unexpected(std::string("--one-at-a-time stops at the first failure: it takes no --max-failures"));
  }
  // Only a rollout checks that its boards show data again.
  if (options.require_data && !is_rollout(options)) {
    return std::unexpected(std::string("--require-data needs --at-once or --max-failures"));
  }
  // Defaults apply only when --seconds was not given: update 20 (kUpdateFindSeconds), list 10,
  // status 5. Watch keeps nullopt, and add, label and history take no seconds.
  if (mode == "update" && !options.seconds) options.seconds = kUpdateFindSeconds;
  if (mode == "list" && !options.seconds) options.seconds = 10;
  // LLDP capture begins 3 s after start-up: by 5 s the status can say how it went.
  if (mode == "status" && !options.seconds) options.seconds = 5;
  return options;
}

}  // namespace dovra::cli
