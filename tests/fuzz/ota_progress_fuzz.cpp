// Update progress as a board reports it: WebSocket messages and system-state documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/update_progress.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto progress = dovra::parse_ota_progress(text);
  if (progress) FUZZ_CHECK(progress->total != 0);  // the page divides by it
  // Both readers agree on any text that is JSON.
  if (auto value = dovra::parse_json_keeping_integers(text)) {
    FUZZ_CHECK(dovra::parse_ota_from_system_state(*value) == progress);
  } else {
    FUZZ_CHECK(!progress);
  }
  return 0;
}
