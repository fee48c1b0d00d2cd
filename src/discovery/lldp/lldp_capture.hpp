#pragma once
// Opening a network interface for LLDP capture and reading its frames with libpcap:
// the one place that fixes the capture settings, shared by dovra-capture and the
// app's own capture. Uses nothing but libpcap and the standard library.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct pcap;  // libpcap's capture handle, pcap_t

namespace dovra {

// A network device as libpcap lists it.
struct CaptureDevice {
  std::string name;
  bool has_address = false;
  bool loopback = false;  // libpcap's PCAP_IF_LOOPBACK
};

// Every device libpcap offers, in its order, or libpcap's error text.
std::expected<std::vector<CaptureDevice>, std::string> list_capture_devices();

// Receives each captured frame; the bytes are valid only during the call.
using FrameHandler = std::function<void(std::span<const std::uint8_t>)>;

struct PcapCloser {
  void operator()(pcap* handle) const;
};
using PcapHandle = std::unique_ptr<pcap, PcapCloser>;

struct CaptureOpenError {
  std::string text;                // libpcap's wording
  bool permission_denied = false;  // the caller lacks the right to capture
};

// Called with true right before pcap_activate and with false right after it, the one
// call that needs the right to capture: a program that holds the right raises it for
// that call alone.
using ActivationGuard = std::function<void(bool activating)>;

// Opens `device` with promiscuous mode off, a 500 ms read time-out and immediate mode,
// with the filter "ether proto 0x88cc" (compiled with optimisation) installed.
std::expected<PcapHandle, CaptureOpenError> open_lldp_capture(const std::string& device,
                                                              const ActivationGuard& around_activation = {});

// One read from an open capture.
struct CaptureRead {
  // `timeout`: no frame within the read time-out (at once in non-blocking mode).
  enum class Kind { frame, timeout, failed };
  Kind kind = Kind::timeout;
  std::span<const std::uint8_t> frame;  // for `frame`: valid until the next read
  std::string error;                    // for `failed`
};
CaptureRead read_lldp_frame(pcap* handle);

}  // namespace dovra
