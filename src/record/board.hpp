#pragma once
// The record of one board as the page sees it, and the two text helpers the
// producers of such records use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace dovra {

enum class EnrichmentStatus { Pending, Ok, Failed };

struct UpdateProgress {
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const UpdateProgress&) const = default;
};

// Field order is the key order of the JSON form; every key is always written.
struct Board {
  std::string id;
  std::string hostname;
  std::string board_type;
  std::string ip;
  std::optional<std::string> uptime;
  std::string firmware_version;
  bool update_available = false;
  std::string update_label;
  std::optional<std::string> available_firmware;
  bool is_system_update = false;
  std::optional<std::string> update_state;
  std::optional<UpdateProgress> update_progress;
  std::optional<float> frame_rate;
  std::optional<bool> receiving_data;
  EnrichmentStatus enrichment_status = EnrichmentStatus::Pending;

  bool operator==(const Board&) const = default;
};

std::string_view to_string(EnrichmentStatus status);
Json to_json(const UpdateProgress& progress);
Json to_json(const Board& board);

// Provisional ids begin with this prefix until a hardware address is known.
inline constexpr std::string_view kProvisionalIdPrefix = "mdns-";
bool is_provisional_id(std::string_view id);

// "starting", "started", "updating", "reconnecting" and "checking-data" mark an update
// in progress.
bool is_update_running(const std::optional<std::string>& update_state);

// Six bytes as twelve lower-case hexadecimal digits, the id of a board with a known MAC.
std::string mac_to_id(const std::uint8_t (&mac)[6]);

// Uptime in one whole unit: "Less than a minute", "5 minutes", "1 hour", "2 days".
std::string format_uptime(std::uint64_t seconds);

// Reads a fixed-width text field: cut at the first zero byte, invalid UTF-8
// repaired with U+FFFD per maximal invalid subsequence, Unicode white space trimmed.
std::string parse_c_string(std::string_view bytes);

// A strict dotted quad: four decimal octets 0-255, no sign, no leading zeros.
bool is_ipv4_text(std::string_view text);

// The one check for every address the app contacts, whatever its source (an announce,
// a board's own document, an LLDP frame, an mDNS record, the known-boards file, a
// resolved name): a strict dotted quad that another host can have. Refused are
// 0.0.0.0/8 ("this network"), 127.0.0.0/8 (this computer), 224.0.0.0/4 (multicast),
// 240.0.0.0/4 (reserved) and 255.255.255.255. Link-local 169.254.0.0/16 passes:
// boards without DHCP live there.
bool is_contactable_address(std::string_view text);

// An RFC 1123 host name: labels of letters, digits and hyphens (neither first nor last
// in a label), 1 to 63 characters each, joined by dots, at most 253 characters, one
// final dot allowed; the last label is not all digits, so "10.1.2" or "2130706433"
// (which a resolver would read as an address) is not a name.
bool is_host_name_text(std::string_view text);

// The one check for a host name from outside (an announce, an LLDP frame, an mDNS
// record, the known-boards file, a setting, the user): only a contactable address or an
// RFC 1123 host name may be resolved or put into a URL. Anything else stays display
// text. What a name resolves to passes is_contactable_address before it is contacted.
bool is_contactable_host(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
std::string repair_utf8(std::string_view bytes);

// The same repair and trimming for a whole byte string (zero bytes are kept).
std::string trimmed_utf8(std::string_view bytes);

// Full Unicode lower-casing, used for the page order.
std::string unicode_lower(std::string_view utf8);

}  // namespace dovra
