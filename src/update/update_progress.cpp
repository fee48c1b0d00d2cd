#include "update/update_progress.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "board/board_url.hpp"
#include "runtime/http.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<beast::tcp_stream>;

// Progress messages are a few dozen bytes; anything near this is not one.
constexpr std::size_t kMessageLimit = 1024 * 1024;

// Connects and completes the handshake; false on any failure, including an answer
// that does not select the update subprotocol.
asio::awaitable<bool> open_progress_socket(WebSocket& ws, UrlTarget target, Clock::time_point deadline) {
  auto endpoints = co_await resolve_endpoints(target.host, target.port);
  if (!endpoints) co_return false;
  std::erase_if(*endpoints, [](const auto& e) { return !is_board_address(e.address().to_string()); });
  if (endpoints->empty()) co_return false;
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp.async_connect(*endpoints, kNoThrow);
  (void)endpoint;
  if (connect_ec) co_return false;

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, kUpdateSubprotocol);
  }));
  websocket::response_type answer;
  auto [handshake_ec] = co_await ws.async_handshake(answer, target.host_header, target.path, kNoThrow);
  if (handshake_ec) co_return false;
  tcp.expires_never();
  co_return answer[http::field::sec_websocket_protocol] == kUpdateSubprotocol;
}

// The time of the last message of any kind, Pings included.
struct Activity {
  Clock::time_point last = Clock::now();
  bool done = false;
};

// Readings on their way to events, shared by the reader and the task that reports a
// reading once its wait is over.
struct Pacing {
  explicit Pacing(const asio::any_io_executor& executor) : timer(executor, Clock::time_point::max()) {}
  ProgressPacer pacer;
  asio::steady_timer timer;  // expires when the waiting reading is due
  bool done = false;

  // Sets the timer for whatever waits now; this also wakes the reporter to look again.
  void rearm() { timer.expires_at(pacer.due().value_or(Clock::time_point::max())); }
};

void report_reading(AppHandle& app, const BoardMap& boards, const std::string& ip, const OtaProgress& reading) {
  report_update_step(app, boards, ip, reading.state, reading.progress, reading.total);
}

asio::awaitable<bool> read_progress(WebSocket& ws, Activity& activity, asio::steady_timer& watchdog, Pacing& pacing,
                                    AppHandlePtr app, BoardMap boards, std::string ip) {
  bool finished = false;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws.async_read(buffer, kNoThrow);
    (void)size;
    if (ec) break;  // an error, the end of the stream, a Close, or the watchdog closed it
    activity.last = Clock::now();
    if (!ws.got_text()) continue;
    auto reading = parse_ota_progress(beast::buffers_to_string(buffer.data()));
    if (!reading) continue;
    if (auto now = pacing.pacer.offer(*reading, Clock::now())) report_reading(*app, boards, ip, *now);
    pacing.rearm();
    if (reading->state == kUpdateFinished) {
      finished = true;
      break;
    }
  }
  activity.done = true;
  watchdog.cancel();
  pacing.done = true;
  // The latest reading is never lost: one still waiting goes out now.
  if (auto last = pacing.pacer.take_waiting()) report_reading(*app, boards, ip, *last);
  pacing.timer.cancel();
  co_return finished;
}

// Reports each waiting reading once it is due.
asio::awaitable<void> report_when_due(Pacing& pacing, AppHandlePtr app, BoardMap boards, std::string ip) {
  while (!pacing.done) {
    auto [ec] = co_await pacing.timer.async_wait(kNoThrow);
    (void)ec;  // woken early by a new reading or the end: looked at again below
    if (pacing.done) co_return;
    if (auto due = pacing.pacer.take_due(Clock::now())) report_reading(*app, boards, ip, *due);
    pacing.rearm();
  }
}

// Ends the connection once nothing at all has arrived for `limit`.
asio::awaitable<void> watch_for_silence(WebSocket& ws, Activity& activity, asio::steady_timer& watchdog,
                                        Clock::duration limit) {
  for (;;) {
    watchdog.expires_at(activity.last + limit);
    auto [ec] = co_await watchdog.async_wait(kNoThrow);
    (void)ec;
    if (activity.done) co_return;
    if (Clock::now() >= activity.last + limit) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return;
    }
  }
}

// Runs on a strand of its own: the reader, the watchdog and the stream's control
// callback share the activity record, the reader and the reporter the pacing.
asio::awaitable<bool> watch_on_strand(AppHandlePtr app, BoardMap boards, std::string ip, UpdateTiming timing) {
  auto url = board_url(ip, "/ws", urls::scheme::ws);
  if (!url) co_return false;
  auto target = parse_url_target(*url);
  if (!target) co_return false;

  auto executor = co_await asio::this_coro::executor;
  WebSocket ws(executor);
  const auto deadline = Clock::now() + timing.ws_connect_limit;
  // The stream's own expiry ends a stalled connect or handshake; the time limit
  // also covers the name lookup.
  auto opened = co_await with_timeout(open_progress_socket(ws, *target, deadline), timing.ws_connect_limit);
  if (!opened || !*opened) co_return false;

  ws.read_message_max(kMessageLimit);
  Activity activity;
  // Pings are answered by the stream itself, with their payload; they count as
  // messages for the silence limit, as do Pongs and a Close.
  ws.control_callback([&activity](websocket::frame_type, beast::string_view) { activity.last = Clock::now(); });
  asio::steady_timer watchdog(executor);
  Pacing pacing(executor);

  using namespace asio::experimental::awaitable_operators;
  const bool finished = co_await (read_progress(ws, activity, watchdog, pacing, app, boards, ip) &&
                                  watch_for_silence(ws, activity, watchdog, timing.ws_silence_limit) &&
                                  report_when_due(pacing, app, boards, ip));
  // Dropped without a closing handshake.
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_return finished;
}

}  // namespace

std::optional<OtaProgress> ProgressPacer::offer(OtaProgress reading, Clock::time_point now) {
  const std::optional<OtaProgress>& latest = waiting_ ? waiting_ : reported_;
  if (latest == reading) return std::nullopt;
  const bool is_final = reading.state == kUpdateFinished;
  if (is_final || !reported_ || now - reported_at_ >= kGap) {
    waiting_.reset();  // superseded
    reported_ = reading;
    reported_at_ = now;
    return reading;
  }
  if (reading == reported_) {
    waiting_.reset();  // back to what is shown: nothing new to show
  } else {
    waiting_ = std::move(reading);
  }
  return std::nullopt;
}

std::optional<ProgressPacer::Clock::time_point> ProgressPacer::due() const {
  if (!waiting_) return std::nullopt;
  return reported_at_ + kGap;
}

std::optional<OtaProgress> ProgressPacer::take_due(Clock::time_point now) {
  if (!waiting_ || now < reported_at_ + kGap) return std::nullopt;
  reported_at_ = now;
  return take_waiting();
}

std::optional<OtaProgress> ProgressPacer::take_waiting() {
  if (!waiting_) return std::nullopt;
  reported_ = std::move(waiting_);
  waiting_.reset();
  return reported_;
}

std::optional<std::uint32_t> made_up_progress(unsigned attempt) {
  if (attempt < 6) return std::nullopt;
  return std::min(2 * attempt - 10, 90u);
}

asio::awaitable<bool> watch_update_websocket(AppHandlePtr app, BoardMap boards, std::string ip, UpdateTiming timing) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, watch_on_strand(std::move(app), std::move(boards), std::move(ip), timing),
                                    asio::use_awaitable);
}

asio::awaitable<void> poll_update_progress_http(AppHandlePtr app, BoardMap boards, std::string ip,
                                                UpdateTiming timing) {
  for (unsigned attempt = 0; attempt < timing.poll_attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(timing.poll_pause);
    auto response = co_await request_system_state(ip, timing.poll_request_limit);
    if (!response || response->status < 200 || response->status > 299) {
      mark_reconnecting(*app, boards, ip);
      continue;
    }
    auto document = parse_json_keeping_integers(response->body);
    if (!document) {
      mark_reconnecting(*app, boards, ip);
      continue;
    }
    if (auto reading = parse_ota_from_system_state(*document)) {
      report_update_step(*app, boards, ip, reading->state, reading->progress, reading->total);
      if (reading->state == kUpdateFinished) co_return;
    } else if (auto progress = made_up_progress(attempt)) {
      report_update_step(*app, boards, ip, "updating", *progress, 100);
    }
  }
}

}  // namespace dovra
