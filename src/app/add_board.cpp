#include "app/add_board.hpp"

#include <mutex>

#include "board/board_url.hpp"
#include "board/enrich.hpp"
#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

asio::awaitable<std::expected<Board, std::string>> add_board_by_address(AppHandlePtr app, BoardMap boards,
                                                                       KnownBoardsStore known, std::string address) {
  const std::string target = trimmed_utf8(address);
  if (target.empty()) co_return std::unexpected(std::string("No IP address"));
  // Whatever is typed goes into a URL: only a plain address or name may. The user gets
  // no exception from the address check: a board listed at 127.0.0.1 would be this
  // computer for every later refresh and update too.
  if (!board_url(target, "/")) co_return std::unexpected(refused_host_text(target));

  std::optional<Board> found = co_await probe_quorvane_at(target, "");
  if (!found) co_return std::unexpected("No board answered at " + target);

  {
    std::lock_guard lock(boards->mutex);
    keep_known_hostname(boards->entries, *found);
  }
  const std::string key = upsert_and_remember(boards, known, std::move(*found));
  if (key.empty()) co_return std::unexpected("No room for more boards (" + std::to_string(kMaxBoards) + " listed)");
  std::optional<Board> added;
  {
    std::lock_guard lock(boards->mutex);
    if (auto entry = boards->entries.find(key); entry != boards->entries.end()) added = entry->second.board;
  }
  emit_scan_state(*app, {false, std::nullopt});
  emit_boards_updated(*app, boards);
  if (!added) co_return std::unexpected("No board answered at " + target);  // swept away meanwhile
  co_return std::move(*added);
}

}  // namespace dovra
