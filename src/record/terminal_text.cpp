/*
 * Replaces control characters and bidirectional formatting characters with visible escapes before
 * text reaches a terminal. The text is first repaired with repair_utf8, then walked one code point
 * at a time. Each code point is either copied as its original bytes or written as a backslash
 * escape.
 */
#include "record/terminal_text.hpp"

#include <cstdint>
#include <cstdio>

#include <unicode/utf8.h>

#include "record/board.hpp"

namespace dovra {

namespace {

bool is_bidi_control(char32_t code) {
  // U+202A to U+202E are the embeddings and overrides; U+2066 to U+2069 are the isolates.
  return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view utf8) {
  const std::string text = repair_utf8(utf8);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 code = 0;
    // U8_NEXT moves i past one code point and sets code negative for an ill-formed sequence.
    U8_NEXT(bytes, i, length, code);
    char escape[8];
    if (code < 0) {  // the repair leaves none; should one slip through, it is shown as one
      out += "\uFFFD";
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(code));
    } else if ((code >= 0x80 && code <= 0x9F) || is_bidi_control(static_cast<char32_t>(code))) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
    } else {
      // The original bytes from start to i are copied unchanged, so multi-byte characters are
      // never re-encoded.
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      continue;
    }
    out += escape;
  }
  return out;
}

}  // namespace dovra
