#pragma once
// The known-boards file (known_boards.json): its records and its exact text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

struct KnownBoard {
  std::string ip;
  std::string hostname;
  std::uint64_t last_seen_unix = 0;
  bool operator==(const KnownBoard&) const = default;
};

struct KnownBoardsFile {
  std::vector<KnownBoard> boards;
};

// The file's exact text: two-space indentation, most recently seen first, no final line break.
std::string render_known_boards_file(const std::vector<KnownBoard>& boards);
// Nothing when the text is not a valid file (wrong types, missing or repeated keys).
std::optional<KnownBoardsFile> parse_known_boards_file(std::string_view text);

}  // namespace dovra
