// dovra-labtool: runs single back-end operations against the lab, for the lab tests.
//   probe TARGET [--hint H] [--short] [--resolve NAME=IPV4]...  -> the Board as JSON, or null
//   enrich IP [--hostname H] [--resolve NAME=IPV4]...           -> {"ok":bool,"board":{...}}
//   presence [--wait-ms N]                                       -> one Board JSON line per announce
//   http-pass [--no-sweep] [--known IP=HOST]... [--resolve ...]  -> one {"event","payload"} line per event
// probe and enrich write "elapsed_ms N" (the operation alone) to standard error.
// Name overrides stand in for a resolver the lab does not have yet.

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "board/enrich.hpp"
#include "discovery/http_discovery.hpp"
#include "discovery/pelrin_network.hpp"
#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"
#include "runtime/runtime.hpp"

namespace dovra {
namespace {

using boost::asio::ip::udp;

// Starts the shared runtime, runs the coroutine on the runtime's context and blocks the calling
// thread on the future until it ends. An exception thrown inside the coroutine comes back out of
// get(), so main's catch reports it and the tool exits with 1.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  start_runtime();
  return asio::co_spawn(runtime_context(), std::move(task), asio::use_future).get();
}

// Sends one presence probe, then collects the announces that answer it until wait_ms has passed.
// Datagrams that do not parse are dropped silently, and nothing removes repeats, so a board that
// announces twice gives two entries.
asio::awaitable<std::vector<Board>> presence_round(int wait_ms) {
  auto socket_fd = create_udp_socket();
  if (!socket_fd) throw std::runtime_error("create_udp_socket: " + socket_fd.error());
  // The descriptor is released into the asio socket, which owns it from here on.
  udp::socket socket(co_await asio::this_coro::executor, udp::v4(), socket_fd->release());
  auto sent = co_await send_presence_probe(socket);
  if (!sent) throw std::runtime_error("send_presence_probe: " + sent.error());

  std::vector<Board> boards;
  std::array<std::uint8_t, 1024> buffer{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Each receive may only wait for what is left of the whole window. With the default 1500 ms
    // and a reply at 400 ms, the next wait is at most 1100 ms, so the round never runs past its
    // deadline.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    udp::endpoint from;
    auto received = co_await with_timeout(
        socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)), left);
    // An empty result from with_timeout ends the round. A receive error only skips that one
    // datagram and keeps listening.
    if (!received) break;
    auto [ec, n] = *received;
    if (ec) continue;
    if (auto announce = parse_presence_announce(std::span(buffer.data(), n))) boards.push_back(announce_to_board(*announce));
  }
  co_return boards;
}

// Prints every event as it is emitted.
class PrintingApp : public AppHandle {
public:
  // Each event becomes one JSON line. endl flushes it, so a test reading the pipe sees every event
  // when it is emitted and not at exit.
  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    std::cout << dump_json(line) << std::endl;
  }
  // Anything that asks for a data directory gets this error.
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::unexpected(std::string("no data directory for the lab tool"));
  }
  // Opening a URL and writing the clipboard both succeed and do nothing.
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::expected<void, std::string> write_clipboard(const std::string&) override { return {}; }
};

// Returns the exit code: 2 for a missing or unknown command, otherwise 0. Options are scanned from
// the second argument on, so the target slot is scanned too. An option whose value is missing at
// the end is skipped, and unknown arguments are ignored.
int main_impl(std::vector<std::string> args) {
  if (args.empty()) return 2;
  std::string command = args[0];
  std::string target = args.size() > 1 ? args[1] : "";
  std::string hint, hostname;
  bool short_limit = false;
  bool sweep = true;
  std::vector<std::pair<std::string, std::string>> known_boards;
  int wait_ms = 1500;
  std::map<std::string, std::string> names;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--hint" && i + 1 < args.size()) hint = args[++i];
    else if (args[i] == "--hostname" && i + 1 < args.size()) hostname = args[++i];
    else if (args[i] == "--short") short_limit = true;
    else if (args[i] == "--no-sweep") sweep = false;
    else if (args[i] == "--known" && i + 1 < args.size()) {
      std::string pair = args[++i];
      known_boards.emplace_back(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    }
    else if (args[i] == "--wait-ms" && i + 1 < args.size()) wait_ms = std::stoi(args[++i]);
    else if (args[i] == "--resolve" && i + 1 < args.size()) {
      std::string spec = args[++i];
      names[spec.substr(0, spec.find('='))] = spec.substr(spec.find('=') + 1);
    }
  }
  // The override is installed only when --resolve was given; otherwise the resolver is left as it
  // is. Names are matched exactly. An unknown name fails with "unknown host", and a known one
  // yields a single IPv4 endpoint at the port asked for.
  if (!names.empty()) {
    set_blocking_resolver([names](const std::string& host, std::uint16_t port)
                              -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
      auto it = names.find(host);
      if (it == names.end()) return std::unexpected(std::string("unknown host ") + host);
      return std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address_v4(it->second), port}};
    });
  }

  // The clock starts after the arguments are read and the resolver is set, so those are left out
  // of the reported time. The time is printed before the result.
  const auto started = std::chrono::steady_clock::now();
  auto report_elapsed = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cerr << "elapsed_ms " << ms.count() << std::endl;
  };
  if (command == "probe") {
    auto board = run_sync(probe_quorvane_at_with_timeout(target, hint, short_limit));
    report_elapsed();
    std::cout << (board ? dump_json(to_json(*board)) : "null") << std::endl;
  } else if (command == "enrich") {
    Board board;
    board.ip = target;
    board.hostname = hostname;
    // The board is passed by reference into the coroutine. The reference stays valid because
    // run_sync blocks until the coroutine ends, so board outlives it.
    bool ok = run_sync([](Board& b) -> asio::awaitable<bool> { co_return co_await enrich_board(b); }(board));
    report_elapsed();
    Json out = Json::object();
    out["ok"] = ok;
    out["board"] = to_json(board);
    std::cout << dump_json(out) << std::endl;
  } else if (command == "http-pass") {
    KnownBoardsStore known;  // in memory only
    // The --known IP=HOST pairs are loaded before the pass starts.
    known.remember_many(known_boards);
    run_sync(run_http_discovery(std::make_shared<PrintingApp>(), new_board_map(), known, sweep));
  } else if (command == "presence") {
    for (const Board& b : run_sync(presence_round(wait_ms))) std::cout << dump_json(to_json(b)) << std::endl;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace dovra

// std::_Exit ends the process without running destructors or exit handlers, so standard output is
// flushed by hand first. std::cerr is unit-buffered, so the error line is already written.
int main(int argc, char** argv) {
  try {
    int rc = dovra::main_impl(std::vector<std::string>(argv + 1, argv + argc));
    std::cout.flush();
    std::_Exit(rc);
  } catch (const std::exception& e) {
    std::cerr << "dovra-labtool: " << e.what() << '\n';
    std::_Exit(1);
  }
}
