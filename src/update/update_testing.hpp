#pragma once
// The update flow's inner step, reached directly by the unit tests only; the shells
// start it through start_board_update.

#include "update/update.hpp"

namespace dovra {

// Follows one update: the WebSocket, else polling; then waits for the board, reports
// the outcome ("board-update-result") and clears the update fields, whatever happened.
// A board that answers the wait on its old version while its uptime shows it has not
// restarted since the update began is asked again (within the wait's attempts) before
// its update is judged.
boost::asio::awaitable<void> monitor_board_update(AppHandlePtr app, BoardMap boards, std::string ip,
                                                  UpdateBaseline before, UpdateTiming timing = {});

}  // namespace dovra
