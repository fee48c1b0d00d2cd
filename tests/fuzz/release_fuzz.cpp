// The release manifest, as whatever answers at the manifest's address sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "parse/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = dovra::parse_latest_release(text);
  if (!release) {
    FUZZ_CHECK(!release.error().empty());  // every refusal says why
    return 0;
  }
  // What was read goes to the page as strict JSON (the dump throws on invalid
  // UTF-8) and reads back the same.
  const std::string written = dovra::to_json(*release).dump();
  auto again = dovra::parse_latest_release(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *release);
  return 0;
}
