#pragma once
// The passive LLDP listener: capture threads (capture.hpp) parse the LLDP frames
// boards send on their links and post what they announce; a task on the async
// runtime asks each announced management address whether it is a board.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "parse/lldp_frame.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace dovra {

// Boards heard of this recently are not probed again, however often they announce.
inline constexpr std::chrono::seconds kLldpRecentlySeen{15};

// Whether the first entry at `ip` was seen less than kLldpRecentlySeen before `now`
// (its age in whole seconds is 14 or less). Call with the map locked.
bool seen_recently(const BoardEntries& entries, const std::string& ip, MonoClock::time_point now);

// Probes the announced management address and records the board it finds there,
// with the chassis MAC as its id; boards new to the map are enriched.
boost::asio::awaitable<void> merge_lldp_announce(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                                 LldpAnnounce announce);

class CaptureStatus;

// Starts the listener on `executor` and returns at once: 3 s later it starts
// capturing, then merges every announce in a task of its own until capturing ends.
// `status`, when given, follows the capture.
void spawn_lldp_listener(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards,
                         KnownBoardsStore known, std::shared_ptr<CaptureStatus> status = nullptr);

}  // namespace dovra
