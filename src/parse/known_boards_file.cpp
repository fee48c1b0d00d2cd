/*
 * Writes and reads the known-boards file, a JSON object whose "boards" array holds one object per
 * board. Rendering builds an ordered document, so each entry's keys come out as ip, hostname,
 * last_seen_unix. Reading goes through StrictJson, so a key repeated inside any listed object
 * rejects the file. One bad entry rejects the whole file rather than being skipped.
 */
#include "parse/known_boards_file.hpp"

#include <expected>

#include <nlohmann/json.hpp>

#include "parse/json_reader.hpp"

namespace dovra {

namespace {

// Requires a string ip and an unsigned last_seen_unix. The hostname may be absent, which leaves it
// empty. A member given twice returns StrictJson's own error text.
std::expected<KnownBoard, std::string> read_known_board(const StrictJson& doc, const nlohmann::json& element) {
  if (!element.is_object()) return std::unexpected("board entry is not an object");
  KnownBoard board;

  auto ip = doc.member(element, "ip");
  if (!ip) return std::unexpected(ip.error());
  if (*ip == nullptr || !(*ip)->is_string()) return std::unexpected("`ip` missing or not a string");
  board.ip = (*ip)->get<std::string>();

  auto hostname = doc.member(element, "hostname");
  if (!hostname) return std::unexpected(hostname.error());
  if (*hostname != nullptr) {
    if (!(*hostname)->is_string()) return std::unexpected("`hostname` is not a string");
    board.hostname = (*hostname)->get<std::string>();
  }

  auto seen = doc.member(element, "last_seen_unix");
  if (!seen) return std::unexpected(seen.error());
  if (*seen == nullptr) return std::unexpected("`last_seen_unix` missing");
  auto secs = as_unsigned(**seen);
  if (!secs) return std::unexpected("`last_seen_unix` is not a non-negative integer");
  board.last_seen_unix = *secs;
  return board;
}

}  // namespace

std::string render_known_boards_file(const std::vector<KnownBoard>& boards) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const KnownBoard& b : boards) {
    list.push_back(nlohmann::ordered_json{{"ip", b.ip}, {"hostname", b.hostname}, {"last_seen_unix", b.last_seen_unix}});
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["boards"] = std::move(list);
  // The replace handler puts a replacement character in place of invalid UTF-8 instead of
  // throwing, so an odd host name cannot stop the file from being written.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<KnownBoardsFile> parse_known_boards_file(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto boards = doc->member(doc->root(), "boards");
  if (!boards || *boards == nullptr || !(*boards)->is_array()) return std::nullopt;
  KnownBoardsFile file;
  for (const auto& element : **boards) {
    auto board = read_known_board(*doc, element);
    if (!board) return std::nullopt;
    file.boards.push_back(std::move(*board));
  }
  return file;
}

}  // namespace dovra
