#pragma once
// The command table shared by both shells: the page (or a JSON line) names a
// command and passes named arguments; the answer is a JSON value or an error text.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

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

using CommandResult = std::expected<Json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// Runs a command. `list_boards`, `copy_to_clipboard`, `notify_desktop` and
// `rescan_network` answer before this returns, on the calling thread; `export_boards`
// and `export_update_history` answer once the shell's save dialog has closed; the others run as tasks on the
// async runtime and call `reply` later from a worker thread. A missing or mistyped argument and an unknown
// name are answered with the shell's own error text.
void dispatch_command(const AppHandlePtr& app, const SharedState& state, std::string_view name,
                      const Json& args, CommandReply reply);

}  // namespace dovra
