// Update progress as a board reports it: WebSocket messages and system-state documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "parse/ota_progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto progress = dovra::parse_ota_progress(text);
  if (!progress) return 0;
  FUZZ_CHECK(progress->total != 0);  // the page divides by it

  // The reading, sent again as a board would send it, reads back the same; the strict
  // dump throws (and so fails) on a state that is not valid UTF-8.
  const nlohmann::json message = {
      {"ota", {{"state", progress->state}, {"progress", progress->progress}, {"total", progress->total}}}};
  auto again = dovra::parse_ota_progress(message.dump());
  FUZZ_CHECK(again == progress);
  return 0;
}
