// known_boards.json: whatever is on disk, possibly damaged or written by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse/known_boards_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = dovra::parse_known_boards_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  // Whatever was read is written back in the exact form and reads back the same.
  const std::string written = dovra::render_known_boards_file(file->boards);
  auto again = dovra::parse_known_boards_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->boards == file->boards);
  FUZZ_CHECK(dovra::render_known_boards_file(again->boards) == written);
  return 0;
}
