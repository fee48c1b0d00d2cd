/*
 * Turns captured LLDP Ethernet frames into announces and merges them into the board map. The
 * listener waits a few seconds, then starts the capture. For each announce it takes one of a
 * bounded set of slots and merges it in a detached task. A merge skips addresses seen recently and
 * probes the management address over HTTP. It then sets the board's id from the chassis MAC and
 * fills a missing firmware version from the system description. The board is upserted and the page
 * updated, and boards that were not already listed are enriched.
 */
#include "discovery/lldp.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "discovery/capture.hpp"
#include "discovery/discovery.hpp"
#include "discovery/enrich.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace dovra {

namespace {

constexpr std::uint16_t kVlanTagType = 0x8100;

enum TlvType : unsigned {
  kEndOfLldpdu = 0,
  kChassisId = 1,
  kSystemName = 5,
  kSystemDescription = 6,
  kManagementAddress = 8,
};
constexpr std::uint8_t kChassisSubtypeMac = 4;
constexpr std::uint8_t kAddressFamilyIpv4 = 1;

constexpr std::chrono::seconds kListenerStartDelay{3};

// Each announce is merged in a task of its own; at most this many run at once, so a
// flood of announces cannot open sockets without bound (the rest wait in the channel).
constexpr int kMaxConcurrentMerges = 16;

// Callers must make sure `at + 1` is inside `bytes`; `parse_lldp_frame` checks the frame length
// before each read.
std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string tlv_text(std::span<const std::uint8_t> value) {
  return trimmed_utf8(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The listener's count of running merges; it alone waits for a free slot.
class MergeSlots {
public:
  explicit MergeSlots(asio::any_io_executor executor) : bell_(std::move(executor)) {}

  // This is a loop because a wake does not promise a free slot. Only the listener calls it, so no
  // other caller can take the slot between the check and the increment.
  asio::awaitable<void> acquire() {
    while (running_.load() >= kMaxConcurrentMerges) co_await bell_.wait();
    running_.fetch_add(1);
  }
  void release() {
    running_.fetch_sub(1);
    bell_.ring();
  }

private:
  std::atomic<int> running_{0};
  Bell bell_;
};

asio::awaitable<void> merge_in_slot(AppHandlePtr app, BoardMap boards, KnownBoardsStore known, LldpAnnounce announce,
                                    std::shared_ptr<MergeSlots> slots) {
  // The destructor gives the slot back however the merge ends, whether it returns early, finishes
  // or throws.
  struct Release {
    MergeSlots& slots;
    ~Release() { slots.release(); }
  } release{*slots};
  co_await merge_lldp_announce(std::move(app), std::move(boards), std::move(known), std::move(announce));
}

asio::awaitable<void> run_lldp_listener(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                        CaptureStatusPtr status) {
  co_await sleep_for(kListenerStartDelay);
  auto executor = co_await asio::this_coro::executor;
  std::optional<AnnounceReceiver> receiver = start_capture(executor, std::move(status));
  // No receiver means the capture could not start; the listener ends without merging anything.
  if (!receiver) co_return;
  auto slots = std::make_shared<MergeSlots>(executor);
  for (;;) {
    std::optional<LldpAnnounce> announce = co_await receiver->receive();
    if (!announce) co_return;  // every capture has stopped
    // The slot is taken before spawning, so while 16 merges run the listener stops reading
    // announces.
    co_await slots->acquire();
    spawn_detached(executor, merge_in_slot(app, boards, known, std::move(*announce), slots), "LLDP merge");
  }
}

}  // namespace

std::optional<LldpAnnounce> parse_lldp_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return std::nullopt;
  std::size_t start = 0;
  // Offset 12 follows the two 6-byte MAC addresses. An 802.1Q tag inserts 4 bytes, so the real
  // EtherType moves to offset 16 and the LLDP data begins at 18 instead of 14.
  if (read_be16(frame, 12) == kVlanTagType) {
    if (frame.size() < 18 || read_be16(frame, 16) != kLldpEtherType) return std::nullopt;
    start = 18;
  } else if (read_be16(frame, 12) == kLldpEtherType) {
    start = 14;
  } else {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> unit = frame.subspan(start);
  if (unit.size() < 2) return std::nullopt;

  LldpAnnounce announce;
  bool have_address = false;
  std::size_t pos = 0;
  while (unit.size() - pos >= 2) {
    const std::uint16_t header = read_be16(unit, pos);
    // Each TLV header holds a 7-bit type and a 9-bit length. For example, header 0x0A0C gives type
    // 5 (system name) and a value 12 bytes long.
    const unsigned type = header >> 9;
    const std::size_t length = header & 0x1FF;
    // An End TLV stops the walk. So does a value running past the frame, or fewer than 2 bytes
    // left, and anything read so far is kept. Repeated TLVs overwrite earlier ones.
    if (type == kEndOfLldpdu && length == 0) break;
    if (pos + 2 + length > unit.size()) break;  // truncated: keep what was read so far
    const std::span<const std::uint8_t> value = unit.subspan(pos + 2, length);
    switch (type) {
      case kChassisId:
        // Only the MAC subtype is used: 1 subtype byte plus 6 address bytes, hence at least 7.
        if (length >= 7 && value[0] == kChassisSubtypeMac) {
          std::array<std::uint8_t, 6> mac{};
          std::copy_n(value.begin() + 1, 6, mac.begin());
          announce.chassis_mac = mac;
        }
        break;
      case kSystemName:
        announce.system_name = tlv_text(value);
        break;
      case kSystemDescription:
        announce.system_description = tlv_text(value);
        break;
      case kManagementAddress:
        // value[0], the address string length, is not examined.
        if (length >= 6 && value[1] == kAddressFamilyIpv4) {
          announce.management_ip = std::to_string(value[2]) + "." + std::to_string(value[3]) + "." +
                                   std::to_string(value[4]) + "." + std::to_string(value[5]);
          have_address = true;
        }
        break;
      default:
        break;
    }
    pos += 2 + length;
  }
  // A frame without an IPv4 management address yields nothing, since the merge has no address to
  // probe.
  if (!have_address) return std::nullopt;
  return announce;
}

std::string firmware_from_description(std::string_view description) {
  // The firmware is taken as the text after the last comma, trimmed. "Board X, 1.4.2" gives
  // "1.4.2"; with no comma the result is empty.
  const std::size_t comma = description.rfind(',');
  if (comma == std::string_view::npos) return {};
  return trimmed_utf8(description.substr(comma + 1));
}

bool seen_recently(const BoardEntries& entries, const std::string& ip, MonoClock::time_point now) {
  auto match = std::ranges::find_if(entries, [&](const auto& kv) { return kv.second.board.ip == ip; });
  if (match == entries.end()) return false;
  // The age is cut to whole seconds before it is compared. The search is linear, by IP, over every
  // entry.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - match->second.last_seen);
  return age < kLldpRecentlySeen;
}

asio::awaitable<void> merge_lldp_announce(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                          LldpAnnounce announce) {
  {
    // The lock is held only for this check and released before the probe awaits, so the map is not
    // locked across the network wait.
    std::lock_guard lock(boards->mutex);
    if (seen_recently(boards->entries, announce.management_ip, MonoClock::now())) co_return;
  }
  std::string hint = announce.system_name.empty() ? announce.management_ip : announce.system_name;
  std::optional<Board> board = co_await probe_quorvane_at(announce.management_ip, std::move(hint));
  if (!board) co_return;

  if (announce.chassis_mac) {
    std::uint8_t mac[6];
    std::ranges::copy(*announce.chassis_mac, mac);
    board->id = mac_to_id(mac);
  }
  if (board->firmware_version.empty()) {
    if (std::string firmware = firmware_from_description(announce.system_description); !firmware.empty()) {
      board->firmware_version = std::move(firmware);
    }
  }
  // This is checked before the upsert so that enrichment is started only for a board whose address
  // the map did not already hold.
  bool already_listed = false;
  {
    std::lock_guard lock(boards->mutex);
    already_listed = std::ranges::any_of(boards->entries, [&](const auto& kv) { return kv.second.board.ip == board->ip; });
  }
  std::string key = upsert_and_remember(boards, known, std::move(*board));
  // Once the map holds any board, the page's scanning state is turned off.
  if (board_count(boards) != 0) emit_scan_state(*app, {false, std::nullopt});
  emit_boards_updated(*app, boards);
  if (!already_listed) spawn_enrich_board(co_await asio::this_coro::executor, app, boards, known, key);
}

void spawn_lldp_listener(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                         CaptureStatusPtr status) {
  spawn_detached(executor, run_lldp_listener(std::move(app), std::move(boards), std::move(known), std::move(status)),
                 "LLDP listener");
}

}  // namespace dovra
