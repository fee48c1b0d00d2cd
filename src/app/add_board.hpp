#pragma once
// Adding a board by its address or host name: for boards no discovery method can
// see (behind a router, on another VLAN, over a VPN). Once added, a board is
// remembered and looked for again like every other.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "record/board.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace dovra {

// Trims `address`; "No IP address" when nothing is left, "Not an IPv4 address or host
// name: <address>" for anything else that is neither. Probes it with the normal limit;
// "No board answered at <address>" when no board answers. A board that answers is
// recorded (upsert_and_remember), reported ("scan-state" {false}, "boards-updated")
// and returned as the map now holds it.
boost::asio::awaitable<std::expected<Board, std::string>> add_board_by_address(AppHandlePtr app, BoardMap boards,
                                                                               KnownBoardsStore known,
                                                                               std::string address);

}  // namespace dovra
