/*
 * Looks for boards over HTTP in stages: remembered boards missing from the map, then the default
 * host name, then the ARP neighbours, then, when asked, every host of each local subnet. Each
 * stage first puts its own "scanning" status on the page. The `skip` set carries the addresses
 * already found from stage to stage, so later stages do not probe them again.
 */
#include "discovery/http_discovery.hpp"

#include <mutex>
#include <utility>

#include "board/enrich.hpp"
#include "discovery/discovery.hpp"
#include "discovery/subnet_scan.hpp"

namespace dovra {

namespace {

void emit_status(AppHandle& app, std::string message) { emit_scan_state(app, {true, std::move(message)}); }

}  // namespace

void record_batch(AppHandle& app, const BoardMap& boards, const KnownBoardsStore& known, std::vector<Board> batch,
                  std::set<std::string>& skip) {
  // An empty batch returns here, so it touches neither the map nor the page.
  if (batch.empty()) return;
  // The addresses are added to `skip` before the batch is moved away.
  for (const Board& board : batch) skip.insert(board.ip);
  upsert_and_remember_all(boards, known, std::move(batch));
  emit_boards_updated(app, boards);
}

boost::asio::awaitable<void> run_http_discovery(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                                bool sweep_subnets) {
  emit_status(*app, std::string(kMsgCheckingKnown));
  co_await reprobe_known_missing(app, boards, known);

  const std::string default_host(kDefaultBoardHostname);
  emit_status(*app, "Checking " + default_host + "\u2026");
  auto at_default = co_await probe_quorvane_at_with_timeout(default_host, default_host, true);
  if (at_default) {
    upsert_and_remember(boards, known, std::move(*at_default));
    emit_boards_updated(*app, boards);
  }

  // This is built after the default-host board is recorded, so that board's address is among those
  // the neighbour and subnet probes pass over.
  std::set<std::string> skip = live_ips(boards);

  emit_status(*app, std::string(kMsgCheckingNearby));
  std::vector<Ipv4> neighbour_ips = co_await read_arp_neighbors();
  auto neighbours = co_await probe_ip_list(std::move(neighbour_ips), skip);
  record_batch(*app, boards, known, std::move(neighbours), skip);

  if (!sweep_subnets) co_return;
  for (const LocalSubnet& subnet : local_subnets()) {
    emit_status(*app, "Scanning " + subnet_text(subnet) + "\u2026");
    auto found = co_await probe_ip_list(subnet_host_ips(subnet), skip);
    record_batch(*app, boards, known, std::move(found), skip);
  }
}

}  // namespace dovra
