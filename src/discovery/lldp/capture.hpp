#pragma once
// The capture half of the LLDP listener: operating-system threads that block in
// libpcap, parse every LLDP frame and post the announces into a channel that the
// listener task drains.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "discovery/lldp/lldp.hpp"
#include "discovery/lldp/lldp_capture.hpp"

namespace dovra {

// Announces waiting for the listener beyond this many are dropped: a flood of frames
// costs bounded memory, and boards announce again anyway.
inline constexpr std::size_t kAnnounceQueueCapacity = 256;

struct AnnounceChannelState;

// The capture threads' end of the announce channel. Copies share one link; when the
// last copy is gone the channel closes. Posting never blocks.
class AnnounceSender {
public:
  explicit AnnounceSender(std::shared_ptr<AnnounceChannelState> state);
  // False when the announce was dropped: the queue is full or the receiver is gone.
  bool post(LldpAnnounce announce) const;

private:
  struct Link;
  std::shared_ptr<Link> link_;
};

// The listener's end.
class AnnounceReceiver {
public:
  explicit AnnounceReceiver(std::shared_ptr<AnnounceChannelState> state);
  AnnounceReceiver(AnnounceReceiver&&) = default;
  AnnounceReceiver& operator=(AnnounceReceiver&&) = default;
  ~AnnounceReceiver();

  // The next announce; nothing once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<LldpAnnounce>> receive();

private:
  std::shared_ptr<AnnounceChannelState> state_;
};

// `executor` runs the receiver's waits.
std::pair<AnnounceSender, AnnounceReceiver> new_announce_channel(boost::asio::any_io_executor executor,
                                                                 std::size_t capacity = kAnnounceQueueCapacity);

// What the LLDP capture is doing, for the discovery status: the capture threads keep
// it current, anyone may read it.
class CaptureStatus {
public:
  struct Device {
    std::string name;
    bool capturing = false;
    std::string error;  // why capturing on it stopped
    bool operator==(const Device&) const = default;
  };
  struct Snapshot {
    bool started = false;  // the devices have been chosen
    std::string problem;   // no device could be chosen, and why
    std::vector<Device> devices;
    bool operator==(const Snapshot&) const = default;
  };

  void set_started();
  void set_problem(std::string problem);
  void set_capturing(const std::string& device);
  void set_stopped(const std::string& device, std::string error);
  Snapshot snapshot() const;

private:
  Device& device_locked(const std::string& name);
  mutable std::mutex mutex_;
  Snapshot state_;
};
using CaptureStatusPtr = std::shared_ptr<CaptureStatus>;

// The devices worth capturing on: those with an address whose name does not contain
// "lo" (the loopback device and anything named like it), in list order.
std::vector<std::string> devices_to_capture_on(const std::vector<CaptureDevice>& devices);

// The one source of raw frames. Captures LLDP frames on `device` (promiscuous mode
// off, 500 ms read time-out, immediate mode, the filter "ether proto 0x88cc") and
// hands each captured frame to `on_frame` until capturing fails; returns why. It never
// returns success. Captures through the helper program (find_capture_helper), which
// holds the right to capture; when there is none, or it could not capture at all,
// captures in this process, which works when the process itself has the right.
std::string capture_lldp_frames(const std::string& device, const FrameHandler& on_frame);

// Captures on one device, posting every announce parsed; returns the error that ended it.
// `status`, when given, follows the device.
std::string run_capture_on_device(const std::string& device, const AnnounceSender& sender,
                                  const CaptureStatusPtr& status = nullptr);

// Chooses the devices and captures on them (one on this thread, several on one thread
// each); returns when all capturing has stopped. Writes the "LLDP: " lines.
void capture_loop(AnnounceSender sender, CaptureStatusPtr status = nullptr);

// Creates the announce channel and starts the "lldp-capture" thread running
// capture_loop; nothing when the thread cannot be started.
std::optional<AnnounceReceiver> start_capture(boost::asio::any_io_executor executor,
                                              CaptureStatusPtr status = nullptr);

}  // namespace dovra
