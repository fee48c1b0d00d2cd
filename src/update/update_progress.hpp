#pragma once
// Where an update's progress comes from while the board installs it: progress
// messages the board pushes on a WebSocket, else its system-state document polled
// over HTTP. Both report every reading as an update step.

#include <chrono>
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

// Paces one board's progress readings on their way to events. A reading identical to
// the latest one is dropped; at most one reading per kGap becomes an event (20 a
// second). A reading that comes sooner waits, in place of any reading already waiting,
// until the gap has passed, so a burst ends with its last reading shown; the final
// reading ("finished") goes out at once.
class ProgressPacer {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGap{50};

  // The reading to report now, if any.
  std::optional<OtaProgress> offer(OtaProgress reading, Clock::time_point now);
  // When the waiting reading is due; nothing when none waits.
  std::optional<Clock::time_point> due() const;
  // The waiting reading, once it is due.
  std::optional<OtaProgress> take_due(Clock::time_point now);
  // The waiting reading, due or not: the stream has ended and nothing comes after it.
  std::optional<OtaProgress> take_waiting();

private:
  std::optional<OtaProgress> reported_;
  Clock::time_point reported_at_{};
  std::optional<OtaProgress> waiting_;
};

// Listens on ws://<ip>/ws with the update subprotocol and reports its progress
// messages, paced by a ProgressPacer (a reading still waiting when the stream ends is
// reported then); true when the board reported "finished". Ends (false) when the
// connection or handshake fails or takes longer than the connect limit, on a receive
// error, a Close, or the silence limit without any message. Pings are answered with
// their payload; the connection is dropped without a closing handshake.
boost::asio::awaitable<bool> watch_update_websocket(AppHandlePtr app, BoardMap boards, std::string ip,
                                                    UpdateTiming timing = {});

// Reads http://<ip>/system_state up to timing.poll_attempts times and reports what
// it says, "reconnecting" when it cannot be read, and made-up progress when it
// reports no update state; ends early when the board reports "finished".
boost::asio::awaitable<void> poll_update_progress_http(AppHandlePtr app, BoardMap boards, std::string ip,
                                                       UpdateTiming timing = {});

}  // namespace dovra
