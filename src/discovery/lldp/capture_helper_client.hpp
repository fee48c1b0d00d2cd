#pragma once
// Capturing through dovra-capture: the app starts the helper for one interface and
// reads the frames it writes. Only the helper holds the right to capture.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/lldp/lldp_capture.hpp"

namespace dovra {

// The environment variable that names the helper to use instead of the usual ones.
inline constexpr const char* kCaptureHelperVariable = "DOVRA_CAPTURE_HELPER";

// The helper to start: $DOVRA_CAPTURE_HELPER when set; else dovra-capture beside this
// executable (the build tree); else <prefix>/libexec/quorvane-dovra/dovra-capture for
// an executable in <prefix>/bin. Nothing when none of these is an executable file.
std::optional<std::string> find_capture_helper();

// Splits the helper's output into frames: 4-byte big-endian length, then the bytes.
class FrameRecordReader {
public:
  // Hands every frame completed by `bytes` to `on_frame`, in order. False once the
  // stream is broken (a length above the protocol's maximum); it stays broken.
  bool feed(std::span<const std::uint8_t> bytes, const FrameHandler& on_frame);

private:
  std::vector<std::uint8_t> pending_;
  bool broken_ = false;
};

struct HelperCaptureEnd {
  // The helper never captured (missing, refused the interface, had no right to
  // capture): the caller may capture by itself instead.
  bool never_captured = false;
  std::string error;
};

// Runs `helper` for `device` and hands each frame to `on_frame` until the helper ends.
// The helper gets only standard input (empty), output and error, and default signal
// handling. Returns when the helper has ended; its error line becomes `error`.
HelperCaptureEnd capture_with_helper(const std::string& helper, const std::string& device,
                                     const FrameHandler& on_frame);

}  // namespace dovra
