#pragma once
// The command table shared by both shells: the page (or a JSON line) names a
// command and passes named arguments; the answer is a JSON value or an error text.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/fleet_watch.hpp"
#include "discovery/discovery.hpp"
#include "discovery/pelrin_network.hpp"
#include "host/app_handle.hpp"
#include "registry/inventory.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"
#include "runtime/wake.hpp"
#include "update/update.hpp"
#include "update/update_rollout.hpp"

namespace dovra {

// The objects commands reach besides their arguments; all are created at start-up.
struct SharedState {
  BoardMap boards;
  ProbeHandle probe;
  RescanHandle rescan;
  UpdateTiming update_timing{};  // the product's periods unless a test shortens them
  KnownBoardsStore known{};      // loaded by discovery when it starts
  DiscoveryHealthPtr health = std::make_shared<DiscoveryHealth>();
  Inventory inventory{};  // loaded when discovery starts
  AlertSettingsHandle alerts = std::make_shared<std::atomic<AlertSettings>>();
  UpdateHistoryPtr history = std::make_shared<UpdateHistory>();  // opened when discovery starts
  RolloutSlotPtr rollouts = std::make_shared<RolloutSlot>();
};

// A command's answer: a JSON value, or one already written as JSON text (the board
// list, whose rows the registry keeps written). A shell passes written text on as it
// is: parsing a list of thousands of boards only to write it again would cost as much
// as making it.
class CommandValue {
public:
  CommandValue(Json value) : value_(std::move(value)) {}  // implicit: most answers are plain values
  // `json_text` is one JSON value as dump_json writes it (compact, valid UTF-8).
  static CommandValue written(std::string json_text);

  // The value as compact JSON text, as dump_json writes it.
  std::string text() const;
  // The value as JSON; written text is parsed here.
  Json json() const;

  friend bool operator==(const CommandValue& a, const CommandValue& b) { return a.json() == b.json(); }

private:
  struct Written {
    std::string text;
  };
  explicit CommandValue(Written written) : value_(std::move(written)) {}
  std::variant<Json, Written> value_;
};

using CommandResult = std::expected<CommandValue, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// Runs a command. `copy_to_clipboard`, `notify_desktop` and `rescan_network` answer
// before this returns, on the calling thread; `export_boards`
// and `export_update_history` answer once the shell's save dialog has closed; the others run as tasks on the
// async runtime and call `reply` later from a worker thread. A missing or mistyped argument and an unknown
// name are answered with the shell's own error text.
void dispatch_command(const AppHandlePtr& app, const SharedState& state, std::string_view name,
                      const Json& args, CommandReply reply);

}  // namespace dovra
