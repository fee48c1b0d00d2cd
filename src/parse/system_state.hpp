#pragma once
// The system-state document a board serves at /system_state, and what the board
// record takes from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/board.hpp"

namespace dovra {

struct InterfaceState {
  bool connected = false;
  std::string ip_address;
  bool operator==(const InterfaceState&) const = default;
};
using EthernetState = InterfaceState;
using WifiState = InterfaceState;

struct NetworkState {
  std::optional<EthernetState> ethernet;
  std::optional<WifiState> wifi;
  bool operator==(const NetworkState&) const = default;
};

struct OtaUpdatable {
  std::string current_firmware_version;
  std::string available_firmware_version;
  std::string current_factory_version;
  std::string available_factory_version;
  std::string current_bootloader_checksum;
  std::string available_bootloader_checksum;
  std::string current_partition_checksum;
  std::string available_partition_checksum;
  bool operator==(const OtaUpdatable&) const = default;
};

struct OtaState {
  std::vector<OtaUpdatable> updatable;
  bool operator==(const OtaState&) const = default;
};

struct SystemState {
  std::string board_model;
  std::optional<std::uint64_t> uptime;
  std::optional<double> frame_rate;
  std::optional<NetworkState> network;
  std::optional<OtaState> ota;
  bool operator==(const SystemState&) const = default;
};

// Reads a document: unknown members are ignored; a listed member of the wrong type,
// a null where none is allowed, or a listed member given twice rejects the whole text.
std::optional<SystemState> parse_system_state(std::string_view text);

// Whether `body` is a JSON object whose "board_model" is a non-empty string, whatever
// else it holds: after an update, any such answer means the board is back.
bool names_a_board_model(std::string_view body);

// The address the document reports (connected Ethernet, then connected Wi-Fi), else
// `fallback`. A board's word about where it lives is only data: a reported address that
// is not is_contactable_address (a name, a port, loopback, 0.0.0.0) is ignored, so no
// document can point the app at this computer.
std::string best_ip_from_state(const SystemState& state, const std::string& fallback);

// Copies the document into the record (model, address, uptime, frame rate, offered update).
void apply_system_state(Board& board, const SystemState& state);

}  // namespace dovra
