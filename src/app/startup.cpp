#include "app/startup.hpp"

#include <iostream>

#include "app/fleet_watch.hpp"
#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

std::expected<std::unique_ptr<Backend>, std::string> prepare_backend() {
  BoardMap boards = new_board_map();

  auto socket = create_udp_socket();
  if (!socket) return std::unexpected("Failed to bind UDP port 2405: " + socket.error());
  if (std::string shortfall = receive_buffer_shortfall(socket->receive_buffer()); !shortfall.empty()) {
    std::cerr << "Presence: " << shortfall << '\n';
  }

  start_runtime();
  // One wake-up for the discovery loop, rung by probe requests and rescans alike.
  auto loop_wake = std::make_shared<WakeSignal>(runtime_executor());
  auto [probe, receiver] = new_probe_handle(loop_wake);
  auto rescan_signal = std::make_shared<RescanSignal>(loop_wake);

  auto backend = std::make_unique<Backend>(Backend{
      .state = SharedState{.boards = boards, .probe = probe, .rescan = RescanHandle(rescan_signal)},
      .rescan_signal = rescan_signal,
      .presence_socket = std::move(*socket),
      .probe_receiver = std::move(receiver),
  });
  backend->state.health->presence.set_receive_buffer(backend->presence_socket->receive_buffer());
  return backend;
}

void start_discovery(Backend& backend, const AppHandlePtr& app) {
  if (!backend.presence_socket || !backend.probe_receiver) return;  // already handed over
  // Tests may run the clocks that take minutes faster; the product never sets this.
  const unsigned factor = fast_clock_factor();
  // Read before any command can ask for it; at its 4,096 boards this takes a few
  // tens of milliseconds.
  backend.state.inventory.init_from_app(*app);
  if (auto dir = app->app_data_dir()) backend.state.history->open(*dir / kUpdateHistoryFileName);
  DiscoveryTiming timing;
  timing.stale_after = std::max(std::chrono::seconds(1), timing.stale_after / factor);
  spawn_fleet_watch(runtime_executor(), app, backend.state.boards, backend.state.inventory, backend.state.alerts,
                    fleet_clocks(factor));
  spawn_discovery(DiscoveryInputs{
      .app = app,
      .boards = backend.state.boards,
      .probe = backend.state.probe,
      .rescan = backend.rescan_signal,
      .socket = std::move(*backend.presence_socket),
      .probe_receiver = std::move(*backend.probe_receiver),
      .timing = timing,
      .known = backend.state.known,
      .health = backend.state.health,
  });
  backend.presence_socket.reset();
  backend.probe_receiver.reset();
}

}  // namespace dovra
