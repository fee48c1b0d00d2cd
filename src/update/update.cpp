/*
 * Starts a board's firmware update over HTTP and follows it to an outcome, which is recorded,
 * announced to the page and then cleared from the board map. request_update_start trims the IP,
 * marks the board "starting", takes a baseline of its versions and posts the start request.
 * follow_update watches progress over the websocket, falls back to HTTP polling, waits for the
 * board to answer again, rereads its state and judges it against the baseline. UpdateFollowing
 * counts, under the board map's mutex, how many updates are followed per IP; it moves from the
 * start into the monitor, so the count drops only when monitoring ends. start_board_update
 * detaches the monitor, run_board_update awaits it, and start_all_board_updates starts each listed
 * IP in turn.
 */
#include "update/update.hpp"
#include "update/update_testing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <exception>
#include <iostream>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "board/board_url.hpp"
#include "runtime/http.hpp"
#include "runtime/runtime.hpp"
#include "update/update_progress.hpp"

namespace dovra {

namespace {

// The start request's body, byte for byte.
constexpr std::string_view kStartBody = R"({"format_storage":false})";
// Pins the body's length, so an edit that changes the literal's size fails at compile time.
static_assert(kStartBody.size() == 24);

using Clock = std::chrono::steady_clock;

// Marks the board's update as followed, from the start request to the end of its
// monitor: enrichment then leaves the update's state to the update flow (see
// merge_enrichment_result). Moves with the update from the start to the monitor.
class UpdateFollowing {
public:
  // The count is raised under the map's mutex, so starts and ends on one IP from different tasks
  // keep it exact: two overlapping updates of one IP count 2.
  UpdateFollowing(BoardMap boards, std::string ip) : boards_(std::move(boards)), ip_(std::move(ip)) {
    std::lock_guard lock(boards_->mutex);
    ++boards_->followed_updates[ip_];
  }
  // Moves the map out of `other`; the moved-from destructor then finds no map and returns early,
  // so each count taken is released once. Assignment is deleted so that a count is never dropped
  // or doubled.
  UpdateFollowing(UpdateFollowing&& other) noexcept : boards_(std::move(other.boards_)), ip_(std::move(other.ip_)) {}
  UpdateFollowing& operator=(UpdateFollowing&&) = delete;
  UpdateFollowing(const UpdateFollowing&) = delete;
  UpdateFollowing& operator=(const UpdateFollowing&) = delete;
  // Lowers the count and erases the entry at zero, so an IP that is no longer followed has no key
  // at all; a missing entry is left alone.
  ~UpdateFollowing() {
    if (!boards_) return;  // moved on
    std::lock_guard lock(boards_->mutex);
    auto it = boards_->followed_updates.find(ip_);
    if (it != boards_->followed_updates.end() && --it->second == 0) boards_->followed_updates.erase(it);
  }

private:
  BoardMap boards_;
  std::string ip_;
};

// Copies, under the lock, the fields that judge_update, shows_data_again and record_attempt
// compare against. Returns nothing when no board is at `ip`. A board with no receiving_data
// reading counts as not receiving.
std::optional<UpdateBaseline> baseline_of(const BoardMap& boards, const std::string& ip) {
  std::lock_guard lock(boards->mutex);
  auto it = find_board_at(boards->entries, ip);
  if (it == boards->entries.end()) return std::nullopt;
  const Board& b = it->second.board;
  return UpdateBaseline{.firmware_version = b.firmware_version,
                        .offered_firmware = b.available_firmware,
                        .system_update = b.is_system_update,
                        .id = b.id,
                        .hostname = b.hostname,
                        .receiving_data = b.receiving_data.value_or(false)};
}

// Any 2xx status counts: 204 succeeds, while 301 and 404 do not.
bool is_success(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// A board that still runs since before its update started has not restarted yet:
// its answer says nothing about the update's outcome.
bool not_restarted_since(const SystemState& state, Clock::time_point started) {
  const auto running_for = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
  // Example: the monitor started 40 s ago and the board reports an uptime of 300 s; 300 > 40, so
  // it has not restarted yet. A state without an uptime counts as restarted.
  return state.uptime && *state.uptime > static_cast<std::uint64_t>(running_for.count());
}

// Reads the board's document to judge its update. A board that answers on its old
// version but has not restarted yet (it answered the wait just before going down)
// is asked again, `attempts` times in all; the last reading counts, nothing when the
// board did not answer it.
asio::awaitable<std::optional<SystemState>> read_state_after_update(std::string ip, UpdateBaseline before,
                                                                    Clock::time_point started, unsigned attempts,
                                                                    UpdateTiming timing) {
  std::optional<SystemState> last;
  // std::max makes at least one reading even when `attempts` is 0; the pause comes only between
  // readings, never before the first one.
  for (unsigned attempt = 0; attempt < std::max(attempts, 1u); ++attempt) {
    if (attempt > 0) co_await sleep_for(timing.wait_pause);
    auto response = co_await request_system_state(ip, timing.wait_request_limit);
    // A failed request, a non-2xx status or a body that cannot be parsed all leave `last` empty.
    last = response && is_success(*response) ? parse_system_state(response->body) : std::nullopt;
    if (!last) continue;  // going down for its restart, or gone
    // Stops once the version has changed or the board has restarted. Example: with 3 attempts, all
    // unchanged and the board up since before the start, three readings are made and the third is
    // returned.
    if (judge_update(before, last) != UpdateOutcome::Unchanged || !not_restarted_since(*last, started)) break;
  }
  co_return last;
}

std::string installed_firmware(const std::optional<SystemState>& state) {
  // Empty when there is no state, no ota section or no updatable entry; only the first updatable
  // entry is read.
  if (!state || !state->ota || state->ota->updatable.empty()) return {};
  return state->ota->updatable.front().current_firmware_version;
}

// Whether the board, back on its new firmware, shows data again within
// timing.data_limit: read at once, then every timing.data_pause.
asio::awaitable<bool> shows_data_again(AppHandlePtr app, BoardMap boards, std::string ip, UpdateTiming timing) {
  report_update_step(*app, boards, ip, "checking-data", 100, 100);
  const auto until = Clock::now() + timing.data_limit;
  for (;;) {
    auto response = co_await request_system_state(ip, timing.wait_request_limit);
    if (response && is_success(*response)) {
      if (auto state = parse_system_state(response->body)) {
        Board read;
        apply_system_state(read, *state);
        // The reading is applied to a blank Board, so receiving_data is derived exactly as it is
        // for the map, without touching the map.
        if (read.receiving_data.value_or(false)) co_return true;
      }
    }
    // Gives up once the next pause would end past the limit. Example: with a 30 s limit and a 10 s
    // pause, it reads at about 0, 10, 20 and 30 s (plus request time), then 40 > 30 returns false.
    if (Clock::now() + timing.data_pause > until) co_return false;
    co_await sleep_for(timing.data_pause);
  }
}

// Writes the attempt's line, when there is a history to write it to.
void record_attempt(const UpdateRun& run, const std::string& ip, const UpdateBaseline& before,
                    std::string_view outcome, Clock::time_point requested) {
  // When the run has no history, no line is written.
  if (!run.history) return;
  // Measured from the start request; it is rounded to one decimal below, so 12.34 s becomes 12.3.
  const auto seconds = std::chrono::duration<double>(Clock::now() - requested).count();
  run.history->append(UpdateAttempt{
      .time_unix = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
      .id = before.id,
      .ip = ip,
      .name = before.hostname,
      .from_version = before.firmware_version,
      .to_version = before.offered_firmware,
      .outcome = std::string(outcome),
      .seconds = std::round(seconds * 10) / 10,
      .rollout = run.rollout,
  });
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, std::string>> request_system_state(std::string ip,
                                                                              std::chrono::milliseconds limit) {
  auto url = board_url(ip, "/system_state");
  // A host that board_url refuses becomes an error before any request is sent.
  if (!url) co_return std::unexpected(refused_host_text(ip));
  HttpRequest request;
  request.url = std::move(*url);
  request.accept_address = is_board_address;
  request.timeout = limit;
  co_return co_await http_request(std::move(request));
}

Json to_json(const BoardUpdateProgress& step) {
  Json j = Json::object();
  j["ip"] = step.ip;
  j["state"] = step.state;
  j["progress"] = step.progress;
  j["total"] = step.total;
  return j;
}

// Starts from UpdateTiming's defaults and overrides only the settings named, e.g.
// "poll_pause_ms=500,wait_attempts=3" sets two fields. Empty text returns the defaults, and a
// later duplicate of a name overwrites the earlier one.
std::expected<UpdateTiming, std::string> parse_update_timing(std::string_view text) {
  UpdateTiming timing;
  using ms = UpdateTiming::ms;
  // Each entry points at one field: `period` for millisecond settings, `count` for plain counts;
  // the other pointer stays null.
  struct Setting {
    std::string_view name;
    ms* period;
    unsigned* count;
  };
  const Setting settings[] = {
      {"start_limit_ms", &timing.start_limit, nullptr},
      {"ws_connect_limit_ms", &timing.ws_connect_limit, nullptr},
      {"ws_silence_limit_ms", &timing.ws_silence_limit, nullptr},
      {"poll_request_limit_ms", &timing.poll_request_limit, nullptr},
      {"poll_pause_ms", &timing.poll_pause, nullptr},
      {"poll_attempts", nullptr, &timing.poll_attempts},
      {"wait_request_limit_ms", &timing.wait_request_limit, nullptr},
      {"wait_pause_ms", &timing.wait_pause, nullptr},
      {"wait_attempts", nullptr, &timing.wait_attempts},
      {"data_limit_ms", &timing.data_limit, nullptr},
      {"data_pause_ms", &timing.data_pause, nullptr},
  };
  // One pass for each comma-separated item. A trailing comma leaves an empty last item, which
  // fails the name=value check, so "x=1," is an error.
  for (bool more = !text.empty(); more;) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::unexpected("expected name=value, got `" + std::string(item) + "`");
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    auto setting = std::find_if(std::begin(settings), std::end(settings), [&](const Setting& s) { return s.name == name; });
    if (setting == std::end(settings)) return std::unexpected("unknown setting `" + std::string(name) + "`");
    unsigned number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Rejects empty values, signs, values too large for unsigned and trailing characters, so
    // "500ms" and "-1" both fail.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
      return std::unexpected("setting `" + std::string(name) + "` needs a whole number, got `" + std::string(value) + "`");
    }
    if (setting->period != nullptr) *setting->period = ms(number);
    if (setting->count != nullptr) *setting->count = number;
  }
  return timing;
}

std::expected<void, std::string> set_board_update_state(const BoardMap& boards, const std::string& ip,
                                                        const std::string& state, std::uint32_t progress,
                                                        std::uint32_t total) {
  std::lock_guard lock(boards->mutex);
  auto it = find_board_at(boards->entries, ip);
  // The only failure is an IP that has no board in the map.
  if (it == boards->entries.end()) return std::unexpected(std::string("Board not found"));
  Board& board = it->second.board;
  board.update_state = state;
  board.update_progress = UpdateProgress{progress, total};
  // Writing any update state also clears update_available, so a board being updated no longer
  // offers the update.
  board.update_available = false;
  return {};
}

void emit_update_event(AppHandle& app, const std::string& ip, const std::string& state, std::uint32_t progress,
                       std::uint32_t total) {
  app.emit("board-update-progress", to_json(BoardUpdateProgress{ip, state, progress, total}));
}

void report_update_step(AppHandle& app, const BoardMap& boards, const std::string& ip, const std::string& state,
                        std::uint32_t progress, std::uint32_t total) {
  (void)set_board_update_state(boards, ip, state, progress, total);  // a board gone from the map is still reported
  // The progress event comes first, then the whole boards list, even when the map had no such
  // board.
  emit_update_event(app, ip, state, progress, total);
  emit_boards_updated(app, boards);
}

void mark_reconnecting(AppHandle& app, const BoardMap& boards, const std::string& ip) {
  // Keeps the last progress shown, so the bar does not jump back; a board without one shows 0 of
  // 100.
  UpdateProgress last{0, 100};
  {
    std::lock_guard lock(boards->mutex);
    auto it = find_board_at(boards->entries, ip);
    if (it != boards->entries.end() && it->second.board.update_progress) last = *it->second.board.update_progress;
  }
  report_update_step(app, boards, ip, "reconnecting", last.progress, last.total);
}

void clear_board_update(AppHandle& app, const BoardMap& boards, const std::string& ip) {
  {
    std::lock_guard lock(boards->mutex);
    auto it = find_board_at(boards->entries, ip);
    if (it != boards->entries.end()) {
      // Only these two fields are reset; update_available, cleared when the state was set, stays
      // cleared.
      it->second.board.update_state.reset();
      it->second.board.update_progress.reset();
    }
  }
  emit_boards_updated(app, boards);
}

asio::awaitable<std::optional<unsigned>> wait_for_board_after_update(AppHandlePtr app, BoardMap boards,
                                                                     std::string ip, UpdateTiming timing) {
  report_update_step(*app, boards, ip, "reconnecting", 100, 100);
  // Each attempt first waits, giving the board time to go down. The number returned counts from 1,
  // so the caller knows how many attempts remain.
  for (unsigned attempt = 1; attempt <= timing.wait_attempts; ++attempt) {
    co_await sleep_for(timing.wait_pause);
    auto response = co_await request_system_state(ip, timing.wait_request_limit);
    if (response && is_success(*response) && names_a_board_model(response->body)) co_return attempt;
    // A typed read with the normal limit also counts, whatever model it names.
    if (co_await fetch_system_state_with_timeout(ip, false)) co_return attempt;
  }
  co_return std::nullopt;
}

std::string_view to_string(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Updated: return "updated";
    case UpdateOutcome::Unchanged: return "unchanged";
    case UpdateOutcome::NotBack: return "not-back";
    case UpdateOutcome::NoData: return "no-data";
  }
  // Reached only for a value outside the four named outcomes.
  return "not-back";
}

UpdateOutcome judge_update(const UpdateBaseline& before, const std::optional<SystemState>& after) {
  if (!after) return UpdateOutcome::NotBack;
  const std::string now = installed_firmware(after);
  if (!now.empty()) {
    // Without a known earlier version, only the offered one proves the update.
    const bool changed = before.firmware_version.empty()
                             ? before.offered_firmware && now == *before.offered_firmware
                             : now != before.firmware_version;
    if (changed) return UpdateOutcome::Updated;
  }
  if (before.system_update && after->ota && !after->ota->updatable.empty()) {
    // A system update leaves the firmware version as it was: it worked when the
    // board no longer offers one.
    Board offer;
    apply_system_state(offer, *after);
    if (!offer.is_system_update) return UpdateOutcome::Updated;
  }
  return UpdateOutcome::Unchanged;
}

void emit_update_result(AppHandle& app, const std::string& ip, UpdateOutcome outcome,
                        const std::optional<std::string>& firmware_version) {
  Json j = Json::object();
  j["ip"] = ip;
  j["outcome"] = to_string(outcome);
  // A version without a value is written as JSON null.
  j["firmware_version"] = firmware_version ? Json(*firmware_version) : Json(nullptr);
  app.emit("board-update-result", j);
}

namespace {

// The monitor's work; `followed` ends with it. Returns the outcome it reported.
// `requested` is when the start request went out.
asio::awaitable<UpdateOutcome> follow_update(AppHandlePtr app, BoardMap boards, std::string ip, UpdateBaseline before,
                                             UpdateTiming timing, UpdateRun run, Clock::time_point requested,
                                             [[maybe_unused]] UpdateFollowing followed) {
  // Taken when monitoring begins, not when the request went out; read_state_after_update compares
  // the board's uptime against it.
  const auto started = Clock::now();
  std::optional<SystemState> after;
  std::optional<UpdateOutcome> judged;
  try {
    const bool finished = co_await watch_update_websocket(app, boards, ip, timing);
    if (!finished) co_await poll_update_progress_http(app, boards, ip, timing);
    // Example: with wait_attempts 10 and an answer on attempt 4, up to 6 readings follow. An
    // answer on attempt 10 leaves 0, which still gives one reading. No answer leaves `after`
    // empty, which judges NotBack.
    if (auto used = co_await wait_for_board_after_update(app, boards, ip, timing)) {
      // What is left of the wait's attempts, for a board that has not restarted yet.
      after = co_await read_state_after_update(ip, before, started, timing.wait_attempts - *used, timing);
    }
    judged = judge_update(before, after);
    // NoData only replaces Updated, and only for a run that requires data on a board that was
    // receiving data before.
    if (judged == UpdateOutcome::Updated && run.require_data && before.receiving_data &&
        !co_await shows_data_again(app, boards, ip, timing)) {
      judged = UpdateOutcome::NoData;
    }
  } catch (const std::exception& e) {
    // Nothing may keep the update fields from being cleared below.
    std::ostringstream line;
    line << "Update monitor for " << ip << ": " << e.what() << '\n';
    std::cerr << line.str() << std::flush;
  }
  // After an exception `judged` may be empty; the outcome is then judged from whatever `after`
  // holds, which is NotBack when nothing was read.
  const UpdateOutcome outcome = judged.value_or(judge_update(before, after));
  const std::string version = installed_firmware(after);
  record_attempt(run, ip, before, to_string(outcome), requested);
  emit_update_result(*app, ip, outcome, version.empty() ? std::nullopt : std::optional<std::string>(version));
  // Runs last, whatever happened above: the result is recorded and emitted, then the fields are
  // cleared. The follow count drops when the frame ends.
  clear_board_update(*app, boards, ip);
  co_return outcome;
}

// Discards follow_update's outcome to give a void coroutine that can be spawned detached; it takes
// `followed` by value, so the count lives as long as this frame.
asio::awaitable<void> follow_detached(AppHandlePtr app, BoardMap boards, std::string ip, UpdateBaseline before,
                                      UpdateTiming timing, UpdateRun run, Clock::time_point requested,
                                      UpdateFollowing followed) {
  co_await follow_update(std::move(app), std::move(boards), std::move(ip), std::move(before), timing, std::move(run),
                         requested, std::move(followed));
}

// An update the board has accepted, ready to be followed.
struct AcceptedUpdate {
  std::string ip;
  UpdateBaseline before;
  Clock::time_point requested;
  UpdateFollowing followed;
};

// Marks the board "starting" and sends the start request.
asio::awaitable<std::expected<AcceptedUpdate, std::string>> request_update_start(AppHandlePtr app, BoardMap boards,
                                                                                 std::string raw_ip,
                                                                                 UpdateTiming timing,
                                                                                 const UpdateRun& run) {
  // The trimmed IP is used everywhere after this, both for the map lookups and for the follow
  // count.
  const std::string ip = trimmed_utf8(raw_ip);
  if (ip.empty()) co_return std::unexpected(std::string("No IP address"));
  // Followed from before "starting" is written; released again if the start fails,
  // which leaves "starting" to the enrichment merge.
  UpdateFollowing followed(boards, ip);
  // Fails for an unknown board; `followed` is then destroyed on return, which releases the count
  // it took.
  if (auto marked = set_board_update_state(boards, ip, "starting", 0, 100); !marked) {
    co_return std::unexpected(marked.error());
  }
  // Taken after marking: that changed only the update fields, not what is judged.
  const UpdateBaseline before = baseline_of(boards, ip).value_or(UpdateBaseline{});
  // Shows "starting" before the request goes out, which can take up to start_limit.
  emit_boards_updated(*app, boards);

  // Like a start request that fails: "starting" is left to the enrichment merge.
  auto start_url = board_url(ip, "/pelrin_ota/start_update");
  if (!start_url) co_return std::unexpected(refused_host_text(ip));
  HttpRequest start;
  start.method = "POST";
  start.url = std::move(*start_url);
  start.accept_address = is_board_address;
  start.headers = {{"Content-Type", "application/json"}};
  start.body = std::string(kStartBody);
  start.timeout = timing.start_limit;
  // Taken just before sending, so the recorded seconds include the time the start request itself
  // took.
  const auto requested = Clock::now();
  auto answer = co_await http_request(std::move(start));
  // Any answer, whatever its status, means the board accepted the request.
  if (!answer) {
    // Only a transport failure counts as a failed start and is recorded. "starting" stays on the
    // board, and `followed` is released when this coroutine returns.
    record_attempt(run, ip, before, "start-failed", requested);
    co_return std::unexpected(answer.error());
  }
  // The count moves into the result, so it survives the return.
  co_return AcceptedUpdate{ip, before, requested, std::move(followed)};
}

}  // namespace

asio::awaitable<void> monitor_board_update(AppHandlePtr app, BoardMap boards, std::string ip, UpdateBaseline before,
                                           UpdateTiming timing) {
  // Follows an update that was not started here. The count is taken now, the run is a default
  // UpdateRun, and the current time stands as the request time.
  UpdateFollowing followed(boards, ip);
  // Named: GCC 12 destroys a braced temporary in a co_await's expression twice.
  const UpdateRun unrecorded;
  co_await follow_update(std::move(app), std::move(boards), std::move(ip), std::move(before), timing, unrecorded,
                         Clock::now(), std::move(followed));
}

asio::awaitable<std::expected<void, std::string>> start_board_update(AppHandlePtr app, BoardMap boards,
                                                                     std::string raw_ip, UpdateTiming timing,
                                                                     UpdateRun run) {
  auto accepted = co_await request_update_start(app, boards, std::move(raw_ip), timing, run);
  if (!accepted) co_return std::unexpected(accepted.error());
  // The monitor runs on this coroutine's executor after it returns, so the caller learns only that
  // the board accepted the start.
  spawn_detached(co_await asio::this_coro::executor,
                 follow_detached(app, boards, accepted->ip, accepted->before, timing, std::move(run),
                                 accepted->requested, std::move(accepted->followed)),
                 "update monitor");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<UpdateOutcome, std::string>> run_board_update(AppHandlePtr app, BoardMap boards,
                                                                           std::string raw_ip, UpdateTiming timing,
                                                                           UpdateRun run) {
  // Makes the same start as start_board_update, but awaits the monitor and returns its outcome.
  auto accepted = co_await request_update_start(app, boards, std::move(raw_ip), timing, run);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return co_await follow_update(app, boards, accepted->ip, accepted->before, timing, std::move(run),
                                   accepted->requested, std::move(accepted->followed));
}

asio::awaitable<std::expected<unsigned, std::string>> start_all_board_updates(AppHandlePtr app, BoardMap boards,
                                                                              std::vector<std::string> ips,
                                                                              UpdateTiming timing,
                                                                              UpdateRun run) {
  unsigned started = 0;
  for (const std::string& raw : ips) {
    // Blank IPs are skipped. A board that fails to start is skipped as well; its error is not
    // passed on.
    std::string ip = trimmed_utf8(raw);
    if (ip.empty()) continue;
    auto result = co_await start_board_update(app, boards, std::move(ip), timing, run);
    if (result) ++started;
  }
  // Fails only when no board started. A partial success returns the count: three IPs with one
  // refused gives 2.
  if (started == 0) co_return std::unexpected(std::string("No updates started"));
  co_return started;
}

}  // namespace dovra
