#pragma once
// Start-up shared by the window and the headless shell: the shared objects, then
// discovery from the setup hook.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "discovery/pelrin_network.hpp"
#include "host/app_handle.hpp"
#include "runtime/wake.hpp"

namespace dovra {

struct Backend {
  SharedState state;
  // Held until the setup hook hands them to discovery.
  std::shared_ptr<RescanSignal> rescan_signal;
  std::optional<PresenceSocket> presence_socket;
  std::optional<ProbeReceiver> probe_receiver;
};

// Board map, presence socket, probe channel and rescan signal, in that order.
// Fails with "Failed to bind UDP port 2405: <operating-system error>", in which case
// the caller exits with a failure status before anything else starts.
std::expected<std::unique_ptr<Backend>, std::string> prepare_backend();

// The setup hook: hands the socket and the probe receiver to discovery, which
// starts as a task on the async runtime; returns at once. Call once.
void start_discovery(Backend& backend, const AppHandlePtr& app);

}  // namespace dovra
