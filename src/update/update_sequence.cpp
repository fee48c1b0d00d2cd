#include "update/update_sequence.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "record/terminal_text.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

Json to_json(const UpdateSequenceEnd& end) {
  Json j = Json::object();
  j["updated"] = end.updated;
  j["stopped_at"] = end.stopped_at ? Json(*end.stopped_at) : Json(nullptr);
  j["outcome"] = end.outcome ? Json(*end.outcome) : Json(nullptr);
  j["not_started"] = end.not_started;
  return j;
}

std::vector<std::string> known_update_sequence(const BoardMap& boards, const std::vector<std::string>& ips) {
  std::vector<std::string> sequence;
  std::lock_guard lock(boards->mutex);
  for (const std::string& raw : ips) {
    std::string ip = trimmed_utf8(raw);
    if (ip.empty() || std::ranges::find(sequence, ip) != sequence.end()) continue;
    if (find_board_at(boards->entries, ip) == boards->entries.end()) continue;
    sequence.push_back(std::move(ip));
  }
  return sequence;
}

namespace {

// The error may quote what a board answered: shown escaped, as on any terminal.
void report_start_failure(const std::string& ip, const std::string& error) {
  std::ostringstream line;
  line << "Update of " << terminal_safe(ip) << " could not start: " << terminal_safe(error) << '\n';
  std::cerr << line.str() << std::flush;
}

}  // namespace

asio::awaitable<UpdateSequenceEnd> run_update_sequence(AppHandlePtr app, BoardMap boards, std::vector<std::string> ips,
                                                       UpdateTiming timing) {
  UpdateSequenceEnd end;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const std::string& ip = ips[i];
    std::expected<UpdateOutcome, std::string> ran = std::unexpected(std::string("Update failed"));
    try {
      ran = co_await run_board_update(app, boards, ip, timing);
    } catch (const std::exception& e) {
      // The board's monitor reports every outcome; only its start can end up here.
      ran = std::unexpected(std::string(e.what()));
    }
    if (ran && *ran == UpdateOutcome::Updated) {
      ++end.updated;
      continue;
    }
    if (!ran) report_start_failure(ip, ran.error());
    end.stopped_at = ip;
    end.outcome = ran ? std::string(to_string(*ran)) : std::string("start-failed");
    end.not_started.assign(ips.begin() + static_cast<std::ptrdiff_t>(i) + 1, ips.end());
    break;
  }
  app->emit("update-sequence-finished", to_json(end));
  co_return end;
}

asio::awaitable<std::expected<unsigned, std::string>> start_updates_in_turn(AppHandlePtr app, BoardMap boards,
                                                                          std::vector<std::string> ips,
                                                                          UpdateTiming timing) {
  std::vector<std::string> sequence = known_update_sequence(boards, ips);
  if (sequence.empty()) co_return std::unexpected(std::string("No updates started"));
  const auto count = static_cast<unsigned>(sequence.size());
  auto run = [](AppHandlePtr app, BoardMap boards, std::vector<std::string> ips,
                UpdateTiming timing) -> asio::awaitable<void> {
    co_await run_update_sequence(std::move(app), std::move(boards), std::move(ips), timing);
  };
  spawn_detached(co_await asio::this_coro::executor, run(std::move(app), std::move(boards), std::move(sequence), timing),
                 "update sequence");
  co_return count;
}

}  // namespace dovra
