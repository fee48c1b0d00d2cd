/*
 * Turns a Board into its JSON form and supplies the text checks and conversions that producers of
 * records use: hex ids from MAC bytes, uptime phrases, lossy UTF-8 repair, trimming and
 * lower-casing, and strict checks for dotted-quad addresses and host names. The ICU-based helpers
 * share one decoder, decode_utf8_lossy, which turns bytes into UTF-16 with U+FFFD in place of
 * ill-formed sequences. parse_c_string, trimmed_utf8, repair_utf8 and unicode_lower each start
 * from it and convert back with to_utf8. is_contactable_host combines the address check with the
 * host-name check.
 */
#include "record/board.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace dovra {

std::string_view to_string(EnrichmentStatus status) {
  switch (status) {
    case EnrichmentStatus::Pending: return "pending";
    case EnrichmentStatus::Ok: return "ok";
    case EnrichmentStatus::Failed: return "failed";
  }
  // Reached only for a value outside the three enumerators, which is then shown as pending.
  return "pending";
}

Json to_json(const UpdateProgress& progress) {
  return Json{{"progress", progress.progress}, {"total", progress.total}};
}

namespace {

// An empty optional becomes JSON null, so the key is still written with a value.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A 32-bit rate is written with the shortest digits that read back as the same
// float (29.97, not 29.969999313354492), as the page expects.
Json frame_rate_json(const std::optional<float>& rate) {
  // NaN and infinities become null, since JSON numbers cannot hold them.
  if (!rate || !std::isfinite(*rate)) return nullptr;
  std::array<char, 64> buf{};
  // With no precision given, to_chars writes the shortest digits that read back as the same float.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *rate);
  // If the buffer is too small, the rate is widened to double as it stands, with the longer digits
  // that brings.
  if (ec != std::errc{}) return static_cast<double>(*rate);
  // Reading the short text back as a double stores the double nearest 29.97, not the float's exact
  // widened value.
  return std::strtod(std::string(buf.data(), end).c_str(), nullptr);
}

}  // namespace

// Absent optionals become null and the status becomes its word, so the object carries the same
// keys for every board.
Json to_json(const Board& board) {
  Json j = Json::object();
  j["id"] = board.id;
  j["hostname"] = board.hostname;
  j["board_type"] = board.board_type;
  j["ip"] = board.ip;
  j["uptime"] = optional_json(board.uptime);
  j["firmware_version"] = board.firmware_version;
  j["update_available"] = board.update_available;
  j["update_label"] = board.update_label;
  j["available_firmware"] = optional_json(board.available_firmware);
  j["is_system_update"] = board.is_system_update;
  j["update_state"] = optional_json(board.update_state);
  j["update_progress"] = board.update_progress ? to_json(*board.update_progress) : Json(nullptr);
  j["frame_rate"] = frame_rate_json(board.frame_rate);
  j["receiving_data"] = optional_json(board.receiving_data);
  j["enrichment_status"] = to_string(board.enrichment_status);
  return j;
}

// A hardware id from mac_to_id is twelve hex digits, so it can never begin with this prefix.
bool is_provisional_id(std::string_view id) { return id.starts_with(kProvisionalIdPrefix); }

bool is_update_running(const std::optional<std::string>& update_state) {
  if (!update_state) return false;
  const std::string& s = *update_state;
  // The match is exact and case-sensitive; an empty optional or any other state counts as no
  // update running.
  return s == "starting" || s == "started" || s == "updating" || s == "reconnecting" || s == "checking-data";
}

std::string mac_to_id(const std::uint8_t (&mac)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (std::uint8_t byte : mac) {
    // The high nibble comes first: byte 0x1A gives "1a" and byte 0x05 gives "05".
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0f]);
  }
  return id;
}

std::string format_uptime(std::uint64_t s) {
  auto unit = [](std::uint64_t n, bool singular, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(singular ? one : many);
  };
  // Units are floored: 119 s gives "1 minute", 7199 s gives "1 hour", and 172799 s gives "1 day".
  if (s < 60) return "Less than a minute";
  if (s < 3600) return unit(s / 60, s < 120, "minute", "minutes");
  if (s < 86400) return unit(s / 3600, s < 7200, "hour", "hours");
  // Hours below 48 is the same test as a day count of exactly one; 172800 s is the first "2 days".
  return unit(s / 86400, s / 3600 < 48, "day", "days");
}

namespace {

// ICU's converter with a substitution character replaces each maximal
// subpart of an ill-formed sequence with one U+FFFD.
icu::UnicodeString decode_utf8_lossy(std::string_view bytes) {
  // Empty input skips ICU and yields an empty string.
  if (bytes.empty()) return {};
  std::int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The first call has a null buffer and zero capacity, so it only measures the UTF-16 length. It
  // leaves an overflow status, which is why the status is reset before the real call.
  u_strFromUTF8WithSub(nullptr, 0, &needed, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                       0xFFFD, nullptr, &status);
  icu::UnicodeString out;
  if (needed == 0) return out;
  status = U_ZERO_ERROR;
  UChar* buf = out.getBuffer(needed);
  std::int32_t written = 0;
  u_strFromUTF8WithSub(buf, needed, &written, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                       0xFFFD, nullptr, &status);
  // On failure the length is set to 0, so no partly written text is kept.
  out.releaseBuffer(U_SUCCESS(status) ? written : 0);
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string parse_c_string(std::string_view bytes) {
  // "ab\0cd" is read as "ab". Without a zero byte the whole view is used.
  if (auto zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  return trimmed_utf8(bytes);
}

std::string trimmed_utf8(std::string_view bytes) {
  icu::UnicodeString text = decode_utf8_lossy(bytes);

  // Trim by code point, using the Unicode White_Space property.
  std::int32_t begin = 0;
  std::int32_t end = text.length();
  while (begin < end) {
    // char32At reads a whole code point, and U16_LENGTH steps over one or two UTF-16 units, so a
    // surrogate pair is tested as one character.
    UChar32 c = text.char32At(begin);
    if (!u_isUWhiteSpace(c)) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    // Stepping back by one code point keeps the end from landing inside a surrogate pair.
    std::int32_t last = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  return to_utf8(text.tempSubStringBetween(begin, end));
}

bool is_ipv4_text(std::string_view text) {
  // Strict dotted quad: exactly four decimal octets 0-255, no sign, no leading zeros.
  for (int octet = 0; octet < 4; ++octet) {
    // Each of the four rounds takes the text up to the next dot. Only the first three may find
    // one: "1.2.3" fails in round three, and "1.2.3.4.5" fails in round four.
    std::size_t dot = text.find('.');
    if ((octet < 3) != (dot != std::string_view::npos)) return false;
    std::string_view part = text.substr(0, dot);
    // "0" passes but "01" fails, and more than three digits fail before parsing.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    // For an unsigned target, from_chars accepts no sign, and the end-pointer check refuses
    // trailing text such as "1a".
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || ptr != part.data() + part.size() || value > 255) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

bool is_contactable_address(std::string_view text) {
  if (!is_ipv4_text(text)) return false;
  // stoi cannot fail here, because the first octet has already been checked as 0 to 255.
  const auto first = std::stoi(std::string(text.substr(0, text.find('.'))));
  // 0/8 "this network", 127/8 loopback, 224/4 multicast, 240/4 reserved and broadcast.
  return first != 0 && first != 127 && first < 224;
}

bool is_host_name_text(std::string_view text) {
  // Only one final dot is dropped, so "a.." still ends in an empty label and fails.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  const auto is_letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!is_letter_or_digit(label.front()) || !is_letter_or_digit(label.back())) return false;
    if (!std::ranges::all_of(label, [&](char c) { return is_letter_or_digit(c) || c == '-'; })) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_contactable_host(std::string_view text) { return is_contactable_address(text) || is_host_name_text(text); }

std::string repair_utf8(std::string_view bytes) { return to_utf8(decode_utf8_lossy(bytes)); }

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString text = decode_utf8_lossy(utf8);
  // The root locale gives the same lower-casing whatever the user's language.
  text.toLower(icu::Locale::getRoot());
  return to_utf8(text);
}

}  // namespace dovra
