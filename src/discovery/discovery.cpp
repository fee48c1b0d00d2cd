#include "discovery/discovery.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <iostream>
#include <random>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "board/enrich.hpp"
#include "discovery/lldp/lldp.hpp"
#include "discovery/mdns.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

using boost::asio::ip::udp;

bool map_is_empty(const BoardMap& boards) { return board_count(boards) == 0; }

// The eight periodic timers, in the order of the loop's sources.
enum Timer : std::size_t {
  kStaleSweep,
  kProbeWhileEmpty,
  kMdnsWhileEmpty,
  kRefresh,
  kHttpWhileEmpty,
  kProbeWhileKnown,
  kMdnsWhileKnown,
  kHttpWhileKnown,
  kTimerCount
};

// Ticks that fell due and have not been served yet. A ticker never skips: ticks
// missed while the loop is busy are served back to back afterwards, except the ticks
// of a pass that fell due while that pass ran (see drop_ticks_of).
struct PendingTicks {
  std::array<std::atomic<std::uint64_t>, kTimerCount> counts{};

  // A pass has just done what its ticks that fell due meanwhile would ask for: they
  // would only start another pass at once. A pass can outlast its period (an mDNS pass:
  // 4 s of browsing and up to 32 request limits against 20 s; a refresh or an HTTP pass
  // with many remembered boards gone), and passes served back to back would keep probe
  // requests, rescans and the other timers waiting for several passes instead of one.
  void drop_ticks_of(std::initializer_list<Timer> timers) {
    for (Timer timer : timers) counts[timer].store(0);
  }
};

asio::awaitable<void> run_ticker(std::shared_ptr<PendingTicks> ticks, std::size_t index,
                                 std::chrono::milliseconds period, std::shared_ptr<WakeSignal> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick, due at once, is consumed: the first one served comes a full period later.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    ticks->counts[index].fetch_add(1);
    wake->notify();
    next += period;
  }
}

bool socket_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

void PresenceCounters::set_discovery_error(std::string error) {
  std::lock_guard lock(mutex_);
  discovery_error_ = std::move(error);
}

void PresenceCounters::record_probe(const std::expected<void, std::string>& sent) {
  if (sent) {
    ++probes_sent_;
    return;
  }
  ++probes_failed_;
  std::lock_guard lock(mutex_);
  last_send_error_ = sent.error();
}

PresenceReport PresenceCounters::report() const {
  PresenceReport r;
  r.listening = listening_.load();
  r.probes_sent = probes_sent_.load();
  r.probes_failed = probes_failed_.load();
  r.announces_heard = announces_heard_.load();
  r.receive_buffer = receive_buffer_.load();
  std::lock_guard lock(mutex_);
  r.discovery_error = discovery_error_;
  r.last_send_error = last_send_error_;
  return r;
}

Json to_json(const ScanState& state) {
  Json j = Json::object();
  j["scanning"] = state.scanning;
  if (state.message) j["message"] = *state.message;
  return j;
}

void emit_scan_state(AppHandle& app, ScanState state) { app.emit("scan-state", to_json(state)); }

void stage_end_report(AppHandle& app, const BoardMap& boards) {
  if (!map_is_empty(boards)) emit_scan_state(app, {false, std::nullopt});
  emit_boards_updated(app, boards);
  if (map_is_empty(boards)) emit_scan_state(app, {true, std::string(kMsgListening)});
}

void sweep_stale_boards(AppHandle& app, const BoardMap& boards, MonoClock::time_point now,
                        std::chrono::seconds stale_after) {
  std::size_t before = 0;
  std::size_t after = 0;
  {
    std::lock_guard lock(boards->mutex);
    before = boards->entries.size();
    std::erase_if(boards->entries, [&](const auto& kv) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.last_seen) >= stale_after;
    });
    after = boards->entries.size();
  }
  if (before > 0 && after == 0) emit_scan_state(app, {true, std::string(kMsgListening)});
  if (before != after) emit_boards_updated(app, boards);
}

void schedule_scan_end(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, DiscoveryTiming timing) {
  spawn_detached(
      executor,
      [](AppHandlePtr app, BoardMap boards, DiscoveryTiming timing) -> asio::awaitable<void> {
        co_await sleep_for(timing.scan_end_delay);
        if (!map_is_empty(boards)) {
          emit_scan_state(*app, {false, std::nullopt});
        } else {
          emit_scan_state(*app, {true, std::string(kMsgListening)});
        }
        emit_boards_updated(*app, boards);
      }(std::move(app), std::move(boards), timing),
      "scan end report");
}

void spawn_background_scan(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                           bool sweep_subnets) {
  spawn_detached(
      executor,
      [](AppHandlePtr app, BoardMap boards, KnownBoardsStore known, bool sweep) -> asio::awaitable<void> {
        co_await run_http_discovery(app, boards, known, sweep);
        co_await merge_mdns_boards(boards, known);
        co_await enrich_all(boards, known);
        stage_end_report(*app, boards);
      }(std::move(app), std::move(boards), std::move(known), sweep_subnets),
      "background scan");
}

asio::awaitable<void> burst_probes(ProbeHandle probe, DiscoveryTiming timing) {
  // Yield once so the caller (the loop) gets on before the first request arrives.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (int i = 0; i < 3; ++i) {
    (void)probe.request_probe();  // a closed channel is ignored here
    co_await sleep_for(timing.burst_gap);
  }
}

void spawn_burst_probes(asio::any_io_executor executor, ProbeHandle probe, DiscoveryTiming timing) {
  spawn_detached(executor, burst_probes(std::move(probe), timing), "probe burst");
}

asio::awaitable<void> enrich_all(BoardMap boards, KnownBoardsStore known) {
  std::vector<std::pair<std::string, Board>> copies;
  {
    std::lock_guard lock(boards->mutex);
    copies.reserve(boards->entries.size());
    for (const auto& [key, entry] : boards->entries) copies.emplace_back(key, entry.board);
  }
  // Boards are contacted kRefreshParallel at a time: a refresh of many boards that do
  // not answer (forged announces, boards switched off) holds the loop for a few request
  // limits, not for one limit per board.
  co_await for_each_limited(
      copies.size(), kRefreshParallel,
      [&boards, &known, &copies](std::size_t i) -> asio::awaitable<void> {
        auto& [key, board] = copies[i];
        {
          std::lock_guard lock(boards->mutex);
          if (auto entry = boards->entries.find(key); entry != boards->entries.end()) entry->second.read_at = MonoClock::now();
        }
        bool ok = co_await enrich_board(board);
        merge_enrichment_result(boards, known, key, std::move(board), ok);
      },
      "refresh");
}

asio::awaitable<void> spread_refresh(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                     std::chrono::milliseconds period) {
  using namespace std::chrono;
  const auto began = MonoClock::now();
  // Read in the last half period (an announce of a board that had not answered):
  // left to the next pass.
  const auto recent = duration_cast<MonoClock::duration>(period) / 2;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(boards->mutex);
    keys.reserve(boards->entries.size());
    for (const auto& [key, entry] : boards->entries) {
      if (began - entry.read_at >= recent) keys.push_back(key);
    }
  }
  if (keys.empty()) co_return;
  // The same board takes the same place in every pass, so each is read about once
  // per period; the reads end a tenth of the period early, before the next tick.
  std::ranges::sort(keys);
  const auto spacing = duration_cast<MonoClock::duration>(period) * 9 / 10 / keys.size();
  std::atomic<MonoClock::rep> listed_at = began.time_since_epoch().count();
  std::atomic<bool> unlisted_change = false;
  co_await for_each_limited(
      keys.size(), kRefreshParallel,
      [&](std::size_t i) -> asio::awaitable<void> {
        const auto slot = began + spacing * static_cast<MonoClock::rep>(i);
        if (const auto now = MonoClock::now(); slot > now) co_await sleep_for(slot - now);
        Board copy;
        {
          std::lock_guard lock(boards->mutex);
          auto entry = boards->entries.find(keys[i]);
          if (entry == boards->entries.end()) co_return;
          const auto now = MonoClock::now();
          if (now - entry->second.read_at < recent) co_return;
          entry->second.read_at = now;
          copy = entry->second.board;
        }
        const bool ok = co_await enrich_board(copy);
        if (merge_enrichment_result(boards, known, keys[i], std::move(copy), ok)) unlisted_change = true;
        // The page sees the changes as they come, at most once a second from here: most
        // answers change nothing, and a list of thousands of boards costs every shell.
        auto last = listed_at.load();
        const auto now = MonoClock::now().time_since_epoch().count();
        if (unlisted_change.load() && now - last >= duration_cast<MonoClock::duration>(1s).count() &&
            listed_at.compare_exchange_strong(last, now)) {
          unlisted_change = false;
          emit_boards_updated(*app, boards);
        }
      },
      "refresh");
  if (unlisted_change) emit_boards_updated(*app, boards);
}

asio::awaitable<void> reprobe_known_missing(AppHandlePtr app, BoardMap boards, KnownBoardsStore known) {
  const auto live = live_ips(boards);
  std::vector<KnownBoard> missing = known.list();
  std::erase_if(missing, [&live](const KnownBoard& remembered) { return live.contains(remembered.ip); });
  std::atomic<bool> changed = false;
  // Remembered boards that are gone (a laptop taken to another site with the same
  // addresses, a rack switched off) never answer: each costs a whole request limit, or
  // two with its name. Asked kRememberedParallel at a time, fifty of them cost a few
  // limits instead of holding the loop for most of a minute.
  co_await for_each_limited(
      missing.size(), kRememberedParallel,
      [&boards, &known, &missing, &changed](std::size_t i) -> asio::awaitable<void> {
        const KnownBoard& remembered = missing[i];
        const std::string& hint = remembered.hostname.empty() ? remembered.ip : remembered.hostname;
        auto board = co_await probe_quorvane_at(remembered.ip, hint);
        // The file keeps whatever name it holds; only a real host name is looked up.
        if (!board && !remembered.hostname.empty() && remembered.hostname != remembered.ip &&
            is_contactable_host(remembered.hostname)) {
          board = co_await probe_quorvane_at(remembered.hostname, remembered.hostname);
        }
        if (board) {
          upsert_and_remember(boards, known, std::move(*board));
          changed = true;
        }
      },
      "remembered boards");
  if (changed) {
    if (!map_is_empty(boards)) emit_scan_state(*app, {false, std::nullopt});
    emit_boards_updated(*app, boards);
  }
}

namespace {

// Reads every datagram waiting on the socket, up to kDatagramBatch, and records the
// announces among them together: one lock, one list for the page. Draining in
// batches keeps a burst from overflowing the socket's receive queue. `announced` is
// the loop's own, kept between batches so that its room is allocated once. Returns
// the number of announced boards the map had no room for.
std::size_t serve_datagrams(udp::socket& socket, std::span<std::uint8_t> buffer, std::vector<Board>& announced,
                            AppHandle& app, const AppHandlePtr& app_ptr, const BoardMap& boards,
                            const KnownBoardsStore& known, const asio::any_io_executor& task_executor,
                            PresenceCounters& counters) {
  announced.clear();
  for (std::size_t i = 0; i < kDatagramBatch; ++i) {
    udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) continue;  // a receive error is ignored
    auto announce = parse_presence_announce(std::span(buffer.data(), n));
    // An address that is a name would be looked up, anything else can be no board's.
    if (!announce || !is_contactable_address(announce->ip)) continue;
    announced.push_back(announce_to_board(*announce));
  }
  counters.record_announces(announced.size());
  if (announced.empty()) return 0;
  // Presence boards are remembered once their enrichment succeeds: forged announces
  // never answer over HTTP, so they cannot push real boards out of the store.
  std::vector<std::string> keys = upsert_announced(boards, announced);
  const auto turned_away = static_cast<std::size_t>(std::ranges::count(keys, std::string()));
  if (turned_away == keys.size()) return turned_away;
  if (!map_is_empty(boards)) emit_scan_state(app, {false, std::nullopt});
  emit_boards_updated(app, boards);
  for (std::string& key : announced_keys_to_read(boards, std::move(keys))) {
    spawn_enrich_board(task_executor, app_ptr, boards, known, std::move(key));
  }
  return turned_away;
}

// Boards wait for room while too many boards have not answered yet (see
// upsert_announced): this admits them as answers make room, lists them and starts their
// enrichment. Forged boards never answer, so a flood makes no room; the watch ends once
// nobody waits or nothing was admitted for a while, and the next turned-away announce
// starts another.
asio::awaitable<void> admit_when_room(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                      std::chrono::seconds forget_after, std::shared_ptr<std::atomic<bool>> watching) {
  constexpr auto kCheckEvery = std::chrono::milliseconds(100);
  constexpr int kChecksWithoutRoom = 100;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    for (int idle = 0; idle < kChecksWithoutRoom; ++idle) {
      co_await sleep_for(kCheckEvery);
      Admitted admitted = admit_waiting_boards(boards, forget_after);
      if (!admitted.keys.empty()) {
        idle = 0;
        emit_boards_updated(*app, boards);
        for (std::string& key : admitted.keys) spawn_enrich_board(executor, app, boards, known, std::move(key));
      }
      if (!admitted.still_waiting) break;
    }
    watching->store(false);
    // A board turned away just now found the watch still running and started none.
    if (!boards_waiting(boards) || watching->exchange(true)) co_return;
  }
}

// Presence datagrams, served by the loop between its other sources and while a refresh
// or an HTTP pass runs.
class AnnounceIntake {
public:
  AnnounceIntake(udp::socket& socket, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                 asio::any_io_executor task_executor, PresenceCounters& counters, std::chrono::seconds forget_after)
      : socket_(socket),
        app_(std::move(app)),
        boards_(std::move(boards)),
        known_(std::move(known)),
        task_executor_(std::move(task_executor)),
        counters_(counters),
        forget_after_(forget_after) {
    announced_.reserve(kDatagramBatch);
  }

  // Serves what waits on the socket now.
  void serve() {
    const std::size_t turned_away = serve_datagrams(socket_, buffer_, announced_, *app_, app_, boards_, known_,
                                                    task_executor_, counters_);
    if (turned_away > 0 && !room_watch_->exchange(true)) {
      spawn_detached(task_executor_, admit_when_room(app_, boards_, known_, forget_after_, room_watch_),
                     "room watch");
    }
  }

  // Serves datagrams as they arrive, until cancelled.
  asio::awaitable<void> serve_arrivals() {
    for (;;) {
      co_await socket_.async_wait(udp::socket::wait_read, asio::use_awaitable);
      serve();
    }
  }

private:
  udp::socket& socket_;
  AppHandlePtr app_;
  BoardMap boards_;
  KnownBoardsStore known_;
  asio::any_io_executor task_executor_;
  PresenceCounters& counters_;
  std::chrono::seconds forget_after_;
  std::array<std::uint8_t, 1024> buffer_{};  // allocated once, reused for every datagram
  std::vector<Board> announced_;
  // Set while boards turned away wait for room (admit_when_room).
  std::shared_ptr<std::atomic<bool>> room_watch_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs a refresh or an HTTP pass while announces go on being served. These passes wait
// for seconds on boards that may not answer (remembered boards that are gone, a
// subnet's silent addresses), and they fall due together (every 30 s while no board is
// listed, every 60 s once one is); a board that announces meanwhile is right there and
// is listed at once instead of waiting behind the passes. (An mDNS pass still holds
// everything, up to its own bound.)
asio::awaitable<void> serving_announces(AnnounceIntake& intake, asio::awaitable<void> pass) {
  using namespace asio::experimental::awaitable_operators;
  // The intake never ends by itself: this ends with the pass, which cancels the intake's wait.
  co_await (std::move(pass) || intake.serve_arrivals());
}

asio::awaitable<void> refresh_pass(BoardMap boards, KnownBoardsStore known, AppHandlePtr app) {
  co_await enrich_all(boards, known);
  co_await reprobe_known_missing(app, boards, known);
}

// Fleet mode's refresh runs beside the loop: spread over its period, it would hold
// the loop's other sources for most of it. It starts a pass every period (at once
// after one that overran) for as long as the map stays in fleet mode; the loop's
// refresh tick starts it again after that.
void spawn_spread_refresh(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                          std::chrono::milliseconds period, std::shared_ptr<std::atomic<bool>> running) {
  if (running->exchange(true)) return;
  spawn_detached(
      executor,
      [](AppHandlePtr app, BoardMap boards, KnownBoardsStore known, std::chrono::milliseconds period,
         std::shared_ptr<std::atomic<bool>> running) -> asio::awaitable<void> {
        struct Done {
          std::atomic<bool>& running;
          ~Done() { running.store(false); }
        } done{*running};
        while (in_fleet_mode(boards)) {
          const auto next = MonoClock::now() + period;
          co_await spread_refresh(app, boards, known, period);
          if (const auto now = MonoClock::now(); next > now) co_await sleep_for(next - now);
        }
      }(std::move(app), std::move(boards), std::move(known), period, running),
      "refresh");
}

asio::awaitable<void> send_probe(udp::socket& socket, PresenceCounters& counters) {
  counters.record_probe(co_await send_presence_probe(socket));  // a failure is otherwise ignored
}

asio::awaitable<std::string> discovery_loop(DiscoveryInputs in, udp::socket socket, KnownBoardsStore known,
                                            asio::any_io_executor task_executor) {
  AppHandle& app = *in.app;
  const DiscoveryTiming timing = in.timing;
  PresenceCounters& counters = in.health->presence;

  // Every source notifies this when it becomes ready; the loop sleeps on it.
  std::shared_ptr<WakeSignal> wake = in.probe_receiver.wake();
  auto ticks = std::make_shared<PendingTicks>();
  const std::array<std::chrono::milliseconds, kTimerCount> periods = {
      timing.stale_sweep,      timing.probe_while_empty, timing.mdns_while_empty, timing.refresh,
      timing.http_while_empty, timing.probe_while_known, timing.mdns_while_known, timing.http_while_known};
  for (std::size_t i = 0; i < kTimerCount; ++i) {
    asio::co_spawn(task_executor, run_ticker(ticks, i, periods[i], wake), asio::detached);
  }

  AnnounceIntake intake(socket, in.app, in.boards, known, task_executor, counters, timing.stale_after);
  auto spread_refresh_running = std::make_shared<std::atomic<bool>>(false);
  std::mt19937 rng{std::random_device{}()};
  enum Source : std::size_t { kDatagram = kTimerCount, kProbeRequest, kRescan };

  for (;;) {
    // Collect every ready source and serve one of them, chosen at random, so that
    // no source can starve the others.
    std::vector<std::size_t> ready;
    if (socket_readable(socket.native_handle())) ready.push_back(kDatagram);
    if (in.probe_receiver.has_pending()) ready.push_back(kProbeRequest);
    if (in.rescan->is_pending()) ready.push_back(kRescan);
    for (std::size_t i = 0; i < kTimerCount; ++i) {
      if (ticks->counts[i].load() > 0) ready.push_back(i);
    }
    if (ready.empty()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (wake->wait() || socket.async_wait(udp::socket::wait_read, asio::use_awaitable));
      continue;
    }
    const std::size_t source = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
    if (source < kTimerCount) ticks->counts[source].fetch_sub(1);

    switch (source) {
      case kDatagram:
        intake.serve();
        break;
      case kProbeRequest:
        if (in.probe_receiver.try_take()) co_await send_probe(socket, counters);
        break;
      case kRescan:
        if (!in.rescan->take()) break;
        emit_scan_state(app, {true, std::string(map_is_empty(in.boards) ? kMsgCheckingKnown : kMsgRefreshing)});
        schedule_scan_end(task_executor, in.app, in.boards, timing);
        spawn_background_scan(task_executor, in.app, in.boards, known, true);
        spawn_burst_probes(task_executor, in.probe, timing);
        break;
      case kStaleSweep:
        sweep_stale_boards(app, in.boards, MonoClock::now(), timing.stale_after);
        break;
      case kProbeWhileEmpty:
        if (map_is_empty(in.boards)) co_await send_probe(socket, counters);
        break;
      case kProbeWhileKnown:
        if (!map_is_empty(in.boards)) co_await send_probe(socket, counters);
        break;
      case kMdnsWhileEmpty:
        if (!map_is_empty(in.boards)) break;
        emit_scan_state(app, {true, std::string(kMsgMdns)});
        co_await merge_mdns_boards(in.boards, known);
        ticks->drop_ticks_of({kMdnsWhileEmpty, kMdnsWhileKnown});
        stage_end_report(app, in.boards);
        break;
      case kMdnsWhileKnown:
        if (map_is_empty(in.boards)) break;
        co_await merge_mdns_boards(in.boards, known);
        ticks->drop_ticks_of({kMdnsWhileEmpty, kMdnsWhileKnown});
        emit_boards_updated(app, in.boards);
        break;
      case kHttpWhileEmpty:
        if (!map_is_empty(in.boards)) break;
        co_await serving_announces(intake, run_http_discovery(in.app, in.boards, known, true));
        ticks->drop_ticks_of({kHttpWhileEmpty, kHttpWhileKnown});
        stage_end_report(app, in.boards);
        break;
      case kHttpWhileKnown:
        if (map_is_empty(in.boards)) break;
        co_await serving_announces(intake, run_http_discovery(in.app, in.boards, known, true));
        ticks->drop_ticks_of({kHttpWhileEmpty, kHttpWhileKnown});
        emit_scan_state(app, {false, std::nullopt});
        emit_boards_updated(app, in.boards);
        break;
      case kRefresh:
        if (in_fleet_mode(in.boards)) {
          spawn_spread_refresh(task_executor, in.app, in.boards, known, timing.refresh, spread_refresh_running);
          co_await serving_announces(intake, reprobe_known_missing(in.app, in.boards, known));
          ticks->drop_ticks_of({kRefresh});
          break;
        }
        co_await serving_announces(intake, refresh_pass(in.boards, known, in.app));
        ticks->drop_ticks_of({kRefresh});
        emit_boards_updated(app, in.boards);
        break;
    }
  }
}

}  // namespace

asio::awaitable<std::string> run_discovery(DiscoveryInputs in) {
  // Helper tasks run on the executor this task runs on; the loop itself runs on a
  // strand of it, because its waits race each other and must not complete concurrently.
  auto task_executor = co_await asio::this_coro::executor;
  auto loop_strand = asio::make_strand(task_executor);

  udp::socket socket(loop_strand);
  boost::system::error_code ec;
  socket.assign(udp::v4(), in.socket.fd(), ec);
  if (ec) co_return ec.message();
  in.socket.release();  // the runtime's socket owns the descriptor now
  socket.non_blocking(true, ec);  // datagrams are read until none is left
  if (ec) co_return ec.message();
  in.health->presence.set_listening();

  KnownBoardsStore known = in.known;
  known.init_from_app(*in.app);

  emit_scan_state(*in.app, {true, std::string(kMsgCheckingKnown)});
  schedule_scan_end(task_executor, in.app, in.boards, in.timing);
  spawn_background_scan(task_executor, in.app, in.boards, known, true);
  spawn_burst_probes(task_executor, in.probe, in.timing);
  spawn_lldp_listener(task_executor, in.app, in.boards, known, in.health->capture);

  co_return co_await asio::co_spawn(loop_strand, discovery_loop(std::move(in), std::move(socket), known, task_executor),
                                    asio::use_awaitable);
}

void spawn_discovery(DiscoveryInputs inputs) {
  start_runtime();
  DiscoveryHealthPtr health = inputs.health;
  asio::co_spawn(
      runtime_executor(),
      [](DiscoveryInputs inputs) -> asio::awaitable<void> {
        DiscoveryHealthPtr health = inputs.health;
        std::string error = co_await run_discovery(std::move(inputs));
        health->presence.set_discovery_error(error);
        std::cerr << "Discovery error: " << error << '\n';
      }(std::move(inputs)),
      [health](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          health->presence.set_discovery_error(ex.what());
          std::cerr << "Discovery error: " << ex.what() << '\n';
        }
      });
}

}  // namespace dovra
