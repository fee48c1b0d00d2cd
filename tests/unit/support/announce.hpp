#pragma once
// Presence announces as a board sends them, for tests.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace dovra::test {

// A well-formed announce with the given text fields; `size` pads or cuts the datagram.
inline std::vector<std::uint8_t> announce_bytes(std::string_view host, std::string_view model, std::string_view fw,
                                                std::string_view ip, std::size_t size = 137,
                                                std::array<std::uint8_t, 6> mac = {0x00, 0x11, 0x22, 0xAA, 0xBB,
                                                                                   0xCC}) {
  std::vector<std::uint8_t> b(std::max<std::size_t>(size, 137), 0);
  std::memcpy(b.data(), "QUORVANE", 8);
  b[8] = 1;
  b[12] = 0x05;
  b[13] = 0x10;
  auto put = [&](std::size_t at, std::size_t width, std::string_view text) {
    std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
  };
  put(16, 32, host);
  put(48, 32, model);
  put(80, 32, fw);
  put(112, 16, ip);
  std::memcpy(b.data() + 131, mac.data(), 6);
  b.resize(size);
  return b;
}

}  // namespace dovra::test
