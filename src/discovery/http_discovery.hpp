#pragma once
// The HTTP discovery pass: remembered boards, the default host name, the ARP
// neighbours and the subnet sweep, in that order, each announced on the page.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "record/board.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace dovra {

// The multicast-DNS name under which boards answer out of the box.
inline constexpr std::string_view kDefaultBoardHostname = "quorvane.local";

// Runs the stages one after the other; the subnet sweep only when `sweep_subnets`.
// Emits its own "scan-state" messages and "boards-updated" after each recorded
// batch, but not the state that ends a scan.
boost::asio::awaitable<void> run_http_discovery(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                                bool sweep_subnets);

// Records the boards one probe_ip_list call found: one lock, one remember_many,
// one "boards-updated"; every address joins `skip`. Nothing at all for an empty batch.
void record_batch(AppHandle& app, const BoardMap& boards, const KnownBoardsStore& known, std::vector<Board> batch,
                  std::set<std::string>& skip);

}  // namespace dovra
