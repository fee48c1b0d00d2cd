/*
 * Turns an address typed by the user into a listed board: the text is trimmed and must be a plain
 * IPv4 address or host name, the board there is probed, and the answer is inserted into the map
 * and remembered. The listed entry is then copied back out under the map's lock and returned,
 * after the page is told the scan is over and the list has changed.
 */
#include "discovery/add_board.hpp"

#include <algorithm>
#include <mutex>

#include "app/links.hpp"
#include "discovery/discovery.hpp"
#include "discovery/enrich.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Accepts dot-separated labels of 1 to 63 letters, digits, '-' or '_', at most 253 characters,
// ignoring one trailing dot.
bool is_host_name_text(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || !std::ranges::all_of(label, is_label_char)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<std::expected<Board, std::string>> add_board_by_address(AppHandlePtr app, BoardMap boards,
                                                                       KnownBoardsStore known, std::string address) {
  const std::string target = trim_white_space(address);
  if (target.empty()) co_return std::unexpected(std::string("No IP address"));
  // Whatever is typed goes into a URL: only a plain address or name may.
  if (!is_ipv4_text(target) && !is_host_name_text(target)) {
    co_return std::unexpected("Not an IPv4 address or host name: " + target);
  }

  // With an empty hint the board's hostname becomes the target when it is a name, else its
  // address.
  std::optional<Board> found = co_await probe_quorvane_at(target, "");
  if (!found) co_return std::unexpected("No board answered at " + target);

  {
    std::lock_guard lock(boards->mutex);
    keep_known_hostname(boards->entries, *found);
  }
  const std::string key = upsert_and_remember(boards, known, std::move(*found));
  // An empty key means the map had no room.
  if (key.empty()) co_return std::unexpected("No room for more boards (" + std::to_string(kMaxBoards) + " listed)");
  std::optional<Board> added;
  {
    std::lock_guard lock(boards->mutex);
    // The entry may already be gone, so it is looked up again rather than assumed.
    if (auto entry = boards->entries.find(key); entry != boards->entries.end()) added = entry->second.board;
  }
  emit_scan_state(*app, {false, std::nullopt});
  emit_boards_updated(*app, boards);
  if (!added) co_return std::unexpected("No board answered at " + target);  // swept away meanwhile
  co_return std::move(*added);
}

}  // namespace dovra
