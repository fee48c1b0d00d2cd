#pragma once
// Where an update's progress comes from while the board installs it: progress
// messages the board pushes on a WebSocket, else its system-state document polled
// over HTTP. Both report every reading as an update step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parse/ota_progress.hpp"
#include "update/update.hpp"

namespace dovra {

// The subprotocol requested on the WebSocket, and required in the board's answer.
inline constexpr std::string_view kUpdateSubprotocol = "quorvane";

// The state that ends the progress phase.
inline constexpr std::string_view kUpdateFinished = "finished";

// The progress made up for a polling attempt whose document reports no update
// state: nothing for attempts 0 to 5, then 2 × attempt − 10, at most 90 (of 100).
std::optional<std::uint32_t> made_up_progress(unsigned attempt);

// Listens on ws://<ip>/ws with the update subprotocol and reports every progress
// message; true when the board reported "finished". Ends (false) when the
// connection or handshake fails or takes longer than the connect limit, on a
// receive error, a Close, or the silence limit without any message. Pings are
// answered with their payload; the connection is dropped without a closing handshake.
boost::asio::awaitable<bool> watch_update_websocket(AppHandlePtr app, BoardMap boards, std::string ip,
                                                    UpdateTiming timing = {});

// Reads http://<ip>/system_state up to timing.poll_attempts times and reports what
// it says, "reconnecting" when it cannot be read, and made-up progress when it
// reports no update state; ends early when the board reports "finished".
boost::asio::awaitable<void> poll_update_progress_http(AppHandlePtr app, BoardMap boards, std::string ip,
                                                       UpdateTiming timing = {});

}  // namespace dovra
