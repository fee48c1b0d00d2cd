/*
 * Extracts IPv4 addresses from arp output by splitting the repaired UTF-8 text on white space and
 * parentheses and keeping each token that reads as an address.
 */
#include "parse/arp_output.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "record/board.hpp"

namespace dovra {

namespace {

bool is_separator(UChar32 c) { return c == '(' || c == ')' || u_isUWhiteSpace(c); }

}  // namespace

void parse_arp_output(std::string_view raw, std::set<Ipv4>& out) {
  const std::string text = repair_utf8(raw);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto take = [&](std::int32_t begin, std::int32_t end) {
    std::string_view token(text.data() + begin, static_cast<std::size_t>(end - begin));
    // Checked first because make_address_v4 throws on text that is no address.
    if (!is_ipv4_text(token)) return;
    Ipv4 address = boost::asio::ip::make_address_v4(token);
    const std::uint32_t value = address.to_uint();
    if ((value >> 24) == 127 || value == 0 || value == 0xFFFFFFFFu) return;
    out.insert(address);
  };
  std::int32_t token_start = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one code point while `at` keeps its start, so a token ends before its
    // separator and the next begins after it.
    U8_NEXT(s, i, length, c);
    if (is_separator(c)) {
      take(token_start, at);
      token_start = i;
    }
  }
  // The last token has no separator after it.
  take(token_start, length);
}

}  // namespace dovra
