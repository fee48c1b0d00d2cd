/*
 * Reads a board's system-state document into a SystemState and folds it into a Board record.
 * MemberReader wraps one JSON object and reads typed members through StrictJson, so repeated keys
 * are caught. Readers for nested objects share the caller's single bad flag. A fault does not stop
 * reading: later reads return defaults, and parse_system_state checks the flag once at the end.
 */
#include "parse/system_state.hpp"

#include "parse/json_reader.hpp"

namespace dovra {

namespace {

using nlohmann::json;

// Typed reading of one object of the document. Any fault sets `bad`; the first
// fault rejects the whole document, so callers only check it once at the end.
class MemberReader {
public:
  // Holds references only, so the document, the object and the flag must outlive the reader. The
  // nested readers meet this because they are built inside the calls that use them.
  MemberReader(const StrictJson& doc, const json& object, bool& bad) : doc_(doc), object_(object), bad_(bad) {}

  // nullptr when absent (or already bad); marks a duplicate as bad.
  const json* find(std::string_view key) {
    // Once the flag is set, every later read returns its default, so no further faults are looked
    // for.
    if (bad_) return nullptr;
    auto member = doc_.member(object_, key);
    if (!member) {
      bad_ = true;
      return nullptr;
    }
    return *member;
  }

  std::string text(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      bad_ = true;
      return {};
    }
    return v->get<std::string>();
  }

  bool boolean(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      bad_ = true;
      return false;
    }
    return v->get<bool>();
  }

  // A member that may also be null, meaning none; `read` handles a present value.
  template <typename T, typename Read>
  std::optional<T> nullable(std::string_view key, Read read) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read(*v);
  }

  // An object member read by `read`, nullable.
  template <typename T, typename Read>
  std::optional<T> nullable_object(std::string_view key, Read read) {
    return nullable<T>(key, [&](const json& v) -> std::optional<T> {
      if (!v.is_object()) {
        bad_ = true;
        return std::nullopt;
      }
      // The inner reader shares bad_, so a fault deep inside still rejects the whole document.
      MemberReader inner(doc_, v, bad_);
      return read(inner);
    });
  }

  const StrictJson& doc() const { return doc_; }
  bool& bad() { return bad_; }

private:
  const StrictJson& doc_;
  const json& object_;
  bool& bad_;
};

InterfaceState read_interface(MemberReader& r) {
  InterfaceState s;
  s.connected = r.boolean("connected");
  s.ip_address = r.text("ip_address");
  return s;
}

OtaUpdatable read_updatable(MemberReader& r) {
  OtaUpdatable u;
  u.current_firmware_version = r.text("current_firmware_version");
  u.available_firmware_version = r.text("available_firmware_version");
  u.current_factory_version = r.text("current_factory_version");
  u.available_factory_version = r.text("available_factory_version");
  u.current_bootloader_checksum = r.text("current_bootloader_checksum");
  u.available_bootloader_checksum = r.text("available_bootloader_checksum");
  u.current_partition_checksum = r.text("current_partition_checksum");
  u.available_partition_checksum = r.text("available_partition_checksum");
  return u;
}

OtaState read_ota(MemberReader& r) {
  OtaState ota;
  // A missing "updatable" member gives an empty list. An element that is not an object stops the
  // list and marks the document bad.
  const json* list = r.find("updatable");
  if (list == nullptr) return ota;
  if (!list->is_array()) {
    r.bad() = true;
    return ota;
  }
  for (const json& element : *list) {
    if (!element.is_object()) {
      r.bad() = true;
      return ota;
    }
    MemberReader inner(r.doc(), element, r.bad());
    ota.updatable.push_back(read_updatable(inner));
  }
  return ota;
}

}  // namespace

std::optional<SystemState> parse_system_state(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  bool bad = false;
  MemberReader r(*doc, doc->root(), bad);
  SystemState s;

  // Unlike the other members, board_model has no null form. A wrong type returns at once instead
  // of going through the flag.
  if (const json* model = r.find("board_model"); model != nullptr) {
    if (!model->is_string()) return std::nullopt;  // null included
    s.board_model = model->get<std::string>();
  }
  s.uptime = r.nullable<std::uint64_t>("uptime", [&](const json& v) {
    auto secs = as_unsigned(v);
    if (!secs) bad = true;
    return secs;
  });
  s.frame_rate = r.nullable<double>("frame_rate", [&](const json& v) -> std::optional<double> {
    if (!v.is_number()) {
      bad = true;
      return std::nullopt;
    }
    return v.get<double>();
  });
  s.network = r.nullable_object<NetworkState>("network", [](MemberReader& n) {
    NetworkState net;
    net.ethernet = n.nullable_object<EthernetState>("ethernet", read_interface);
    net.wifi = n.nullable_object<WifiState>("wifi", read_interface);
    return net;
  });
  s.ota = r.nullable_object<OtaState>("ota", read_ota);
  // The single check for every fault raised above, nested ones included.
  if (bad) return std::nullopt;
  return s;
}

bool names_a_board_model(std::string_view body) {
  // A plain parse with no duplicate check. Text that does not parse gives a discarded value, which
  // is not an object, so the answer is false.
  const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  const auto model = value.find("board_model");
  return model != value.end() && model->is_string() && !model->get_ref<const std::string&>().empty();
}

std::string best_ip_from_state(const SystemState& state, const std::string& fallback) {
  if (state.network) {
    // Ethernet is tried before Wi-Fi. With Ethernet disconnected and Wi-Fi connected at a
    // contactable address, the Wi-Fi address wins.
    for (const auto* iface : {&state.network->ethernet, &state.network->wifi}) {
      if (*iface && (*iface)->connected && is_contactable_address((*iface)->ip_address)) return (*iface)->ip_address;
    }
  }
  return fallback;
}

namespace {

struct Offer {
  std::string label;
  bool available = false;
  bool system = false;
  std::optional<std::string> firmware;
};

Offer decide_offer(const OtaUpdatable& u) {
  if (u.available_firmware_version.empty()) return {};
  // A firmware change takes priority: current 1.4.2 with available 1.5.0 gives "Update to 1.5.0".
  // The factory version and checksums are compared only when the firmware versions are equal, and
  // a difference there gives a system update with no firmware version.
  if (u.available_firmware_version != u.current_firmware_version) {
    return {"Update to " + u.available_firmware_version, true, false, u.available_firmware_version};
  }
  if (u.current_factory_version != u.available_factory_version ||
      u.current_bootloader_checksum != u.available_bootloader_checksum ||
      u.current_partition_checksum != u.available_partition_checksum) {
    return {"System update", true, true, std::nullopt};
  }
  return {};
}

}  // namespace

void apply_system_state(Board& board, const SystemState& state) {
  if (!state.board_model.empty() && board.board_type.empty()) board.board_type = state.board_model;
  // best_ip_from_state falls back to the board's current address, so the address changes only when
  // the document offers a usable one.
  if (std::string ip = best_ip_from_state(state, board.ip); !ip.empty()) board.ip = std::move(ip);
  if (state.uptime) board.uptime = format_uptime(*state.uptime);
  if (state.frame_rate) {
    float rate = static_cast<float>(*state.frame_rate);  // round to nearest
    board.frame_rate = rate;
    // When frame_rate is absent, both the frame rate and receiving_data keep their old values.
    board.receiving_data = rate > 0;
  }
  if (state.ota && !state.ota->updatable.empty()) {
    // Only the first updatable entry is used, and firmware_version is overwritten only with a
    // non-empty value.
    const OtaUpdatable& u = state.ota->updatable.front();
    if (!u.current_firmware_version.empty()) board.firmware_version = u.current_firmware_version;
    // While an update runs, its own fields are the update flow's business.
    if (!is_update_running(board.update_state)) {
      Offer offer = decide_offer(u);
      board.update_label = std::move(offer.label);
      board.update_available = offer.available;
      board.is_system_update = offer.system;
      board.available_firmware = std::move(offer.firmware);
    }
  }
  // Set even when the document held none of the members above.
  board.enrichment_status = EnrichmentStatus::Ok;
}

}  // namespace dovra
