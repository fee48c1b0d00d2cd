// inventory.json: whatever is on disk, possibly damaged, edited by hand or planted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse/inventory_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = dovra::parse_inventory_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    // A file that reads holds only what the checks let a user type.
    FUZZ_CHECK(!entry.id.empty());
    FUZZ_CHECK(dovra::checked_label(entry.label).value_or("\x01") == entry.label);
    FUZZ_CHECK(dovra::checked_note(entry.note).value_or("\x01") == entry.note);
    FUZZ_CHECK(dovra::checked_tags(entry.tags).value_or(std::vector<std::string>{""}) == entry.tags);
  }
  // Whatever was read is written back and reads back the same.
  const std::string written = dovra::render_inventory_file(*entries);
  auto again = dovra::parse_inventory_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *entries);
  FUZZ_CHECK(dovra::render_inventory_file(*again) == written);
  return 0;
}
