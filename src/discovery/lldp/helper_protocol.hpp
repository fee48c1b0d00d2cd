#pragma once
// What dovra-capture and the app that starts it agree on: one argument (the network
// interface), a stream of length-prefixed frames on standard output, one line on
// standard error when something fails, and the exit statuses below.
// Header-only and free of any library but the standard one: the helper includes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovra::capture_protocol {

// The helper's file name, in the build tree beside the executables and installed in
// <prefix>/libexec/quorvane-dovra/.
inline constexpr std::string_view kHelperName = "dovra-capture";

// Each captured frame is written as a 4-byte big-endian length followed by that many
// bytes. A frame longer than kMaxFrame is cut to kMaxFrame (an LLDP data unit fits in
// an ordinary Ethernet frame); a reader treats a longer length as a broken stream.
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::uint32_t kMaxFrame = 65536;

inline std::array<std::uint8_t, kHeaderSize> encode_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline std::uint32_t decode_length(const std::uint8_t* header) {
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 |
         std::uint32_t{header[3]};
}

// Errors go to standard error as one line: this prefix, then the reason.
inline constexpr std::string_view kErrorPrefix = "dovra-capture: ";

// Exit statuses (the values of <sysexits.h>).
enum ExitStatus : int {
  kOutputClosed = 0,   // standard output was closed: the reader is gone
  kUsage = 64,         // wrong arguments, or a name that is not a network interface
  kCannotOpen = 69,    // the interface could not be opened or filtered
  kSystemError = 71,   // the helper could not give up its rights
  kCaptureFailed = 74, // capturing failed after the interface was open
  kNoPermission = 77,  // no right to capture on the interface
  // Statuses a shell or loader gives a program that could not be run at all.
  kNotExecutable = 126,
  kNotFound = 127,
};

// Whether a helper that ended with `status` never captured anything, so that the
// caller may try capturing by itself.
constexpr bool never_captured(int status) {
  switch (status) {
    case kUsage:
    case kCannotOpen:
    case kSystemError:
    case kNoPermission:
    case kNotExecutable:
    case kNotFound:
      return true;
    default:
      return false;
  }
}

}  // namespace dovra::capture_protocol
