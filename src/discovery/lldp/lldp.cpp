/*
 * Runs the LLDP listener on the asio runtime and merges each announce into the board map.
 * run_lldp_listener waits, starts the capture thread, then takes announces from the channel one at
 * a time. It takes a MergeSemaphore slot before spawning each merge_in_slot task, which returns
 * the slot when it ends. merge_lldp_announce skips addresses that cannot be contacted or were seen
 * recently, then probes the address. It completes the board from the announce's chassis MAC and
 * description, stores it, emits updates and enriches boards that were not listed before.
 */
#include "discovery/lldp/lldp.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "board/enrich.hpp"
#include "discovery/discovery.hpp"
#include "discovery/lldp/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace dovra {

namespace {

constexpr std::chrono::seconds kListenerStartDelay{3};

// Each announce is merged in a task of its own; at most this many run at once, so a
// flood of announces cannot open sockets without bound (the rest wait in the channel).
constexpr int kMaxConcurrentMerges = 16;

// The listener's count of running merges; it alone waits for a free slot.
class MergeSemaphore {
public:
  explicit MergeSemaphore(asio::any_io_executor executor) : wake_(std::move(executor)) {}

  // The count is rechecked after every wake, so a wake that finds every slot still taken just
  // waits again.
  asio::awaitable<void> acquire() {
    while (running_.load() >= kMaxConcurrentMerges) co_await wake_.wait();
    running_.fetch_add(1);
  }
  void release() {
    running_.fetch_sub(1);
    wake_.notify();
  }

private:
  std::atomic<int> running_{0};
  WakeSignal wake_;
};

asio::awaitable<void> merge_in_slot(AppHandlePtr app, BoardMap boards, KnownBoardsStore known, LldpAnnounce announce,
                                    std::shared_ptr<MergeSemaphore> slots) {
  // The guard releases the slot when the body ends, by return or by exception, so the count never
  // stays raised for a finished merge.
  struct Release {
    MergeSemaphore& slots;
    ~Release() { slots.release(); }
  } release{*slots};
  co_await merge_lldp_announce(std::move(app), std::move(boards), std::move(known), std::move(announce));
}

asio::awaitable<void> run_lldp_listener(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                        CaptureStatusPtr status) {
  co_await sleep_for(kListenerStartDelay);
  auto executor = co_await asio::this_coro::executor;
  // Capturing starts only after kListenerStartDelay; if the capture thread cannot start, the
  // listener ends at once.
  std::optional<AnnounceReceiver> receiver = start_capture(executor, std::move(status));
  if (!receiver) co_return;
  auto slots = std::make_shared<MergeSemaphore>(executor);
  for (;;) {
    std::optional<LldpAnnounce> announce = co_await receiver->receive();
    if (!announce) co_return;  // every capture has stopped
    // Acquiring before spawning keeps at most kMaxConcurrentMerges merges running. While it waits,
    // new announces collect in the channel and are dropped past its capacity.
    co_await slots->acquire();
    spawn_detached(executor, merge_in_slot(app, boards, known, std::move(*announce), slots), "LLDP merge");
  }
}

}  // namespace

bool seen_recently(const BoardEntries& entries, const std::string& ip, MonoClock::time_point now) {
  auto match = find_board_at(entries, ip);
  if (match == entries.end()) return false;
  // duration_cast truncates: an age of 14.9 s counts as 14 and is recent, while 15.2 s counts as
  // 15 and is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - match->second.last_seen);
  return age < kLldpRecentlySeen;
}

asio::awaitable<void> merge_lldp_announce(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                          LldpAnnounce announce) {
  // A frame names any address it likes: only one that another host can have is probed.
  if (!is_contactable_address(announce.management_ip)) co_return;
  {
    // The lock is held only for this check and is released before the probe, which suspends the
    // coroutine.
    std::lock_guard lock(boards->mutex);
    if (seen_recently(boards->entries, announce.management_ip, MonoClock::now())) co_return;
  }
  // The hint is the announced system name, or the address when the name is empty.
  std::string hint = announce.system_name.empty() ? announce.management_ip : announce.system_name;
  std::optional<Board> board = co_await probe_quorvane_at(announce.management_ip, std::move(hint));
  if (!board) co_return;

  if (announce.chassis_mac) {
    std::uint8_t mac[6];
    std::ranges::copy(*announce.chassis_mac, mac);
    // A chassis MAC replaces whatever id the probe gave the board.
    board->id = mac_to_id(mac);
  }
  if (board->firmware_version.empty()) {
    if (std::string firmware = firmware_from_description(announce.system_description); !firmware.empty()) {
      board->firmware_version = std::move(firmware);
    }
  }
  bool already_listed = false;
  {
    std::lock_guard lock(boards->mutex);
    // Checked before the upsert, since afterwards the board is always in the map; only an address
    // not listed before gets enriched.
    already_listed = find_board_at(boards->entries, board->ip) != boards->entries.end();
  }
  std::string key = upsert_and_remember(boards, known, std::move(*board));
  // An empty map sends no scan-state event.
  if (board_count(boards) != 0) emit_scan_state(*app, {false, std::nullopt});
  emit_boards_updated(*app, boards);
  if (!already_listed) spawn_enrich_board(co_await asio::this_coro::executor, app, boards, known, key);
}

void spawn_lldp_listener(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                         CaptureStatusPtr status) {
  spawn_detached(executor, run_lldp_listener(std::move(app), std::move(boards), std::move(known), std::move(status)),
                 "LLDP listener");
}

}  // namespace dovra
