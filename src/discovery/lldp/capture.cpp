/*
 * Carries LLDP announces from blocking capture threads to an asio listener, and keeps a record of
 * what capture is doing. Capture threads run run_capture_on_device, which passes frames from
 * capture_lldp_frames through parse_lldp_frame. Each parsed announce goes into a bounded,
 * mutex-guarded queue shared by the AnnounceSender copies and one AnnounceReceiver, whose
 * coroutine drains it and is woken through a WakeSignal. Either side can close the channel: the
 * last sender copy sets senders_gone, and the receiver's destructor sets receiver_gone and empties
 * the queue. CaptureStatus is written by the same threads under its own mutex and read as copied
 * snapshots, and start_capture launches capture_loop on a detached thread.
 */
#include "discovery/lldp/capture.hpp"

#include <pcap/pcap.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "discovery/lldp/capture_helper_client.hpp"
#include "runtime/wake.hpp"

namespace dovra {

// Every sender and the receiver share this through shared_ptr. The queue and both flags are
// touched only under mutex, while wake is notified after the lock is released.
struct AnnounceChannelState {
  AnnounceChannelState(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity(capacity), wake(std::move(executor)) {}

  std::mutex mutex;
  std::deque<LldpAnnounce> queue;
  // Posts are refused once the queue holds this many announces; a capacity of zero refuses every
  // post.
  std::size_t capacity;
  bool senders_gone = false;
  bool receiver_gone = false;
  WakeSignal wake;  // notified on every post and when the channel closes; the receiver waits on it
};

// Closes the channel when the last sender copy goes.
struct AnnounceSender::Link {
  explicit Link(std::shared_ptr<AnnounceChannelState> s) : state(std::move(s)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Runs once, when the last AnnounceSender copy drops its shared_ptr<Link>. The notify lets a
  // receiver parked in wait() see senders_gone and return nullopt once the queue is drained.
  ~Link() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->wake.notify();
  }
  std::shared_ptr<AnnounceChannelState> state;
};

AnnounceSender::AnnounceSender(std::shared_ptr<AnnounceChannelState> state)
    : link_(std::make_shared<Link>(std::move(state))) {}

bool AnnounceSender::post(LldpAnnounce announce) const {
  AnnounceChannelState& state = *link_->state;
  {
    std::lock_guard lock(state.mutex);
    // Refusing after receiver_gone keeps the queue from refilling once the destructor has cleared
    // it. With capacity 256, the 257th pending announce is dropped until the receiver takes one.
    if (state.receiver_gone || state.queue.size() >= state.capacity) return false;
    state.queue.push_back(std::move(announce));
  }
  // Notifying after unlocking is enough because receive rechecks the queue under the mutex after
  // every wake.
  state.wake.notify();
  return true;
}

AnnounceReceiver::AnnounceReceiver(std::shared_ptr<AnnounceChannelState> state) : state_(std::move(state)) {}

AnnounceReceiver::~AnnounceReceiver() {
  if (!state_) return;  // moved from
  // The lock orders this against a concurrent post: any post that locks afterwards sees
  // receiver_gone and returns false.
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

boost::asio::awaitable<std::optional<LldpAnnounce>> AnnounceReceiver::receive() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // The queue is checked before senders_gone, so announces posted before the last sender went
      // are still delivered; nullopt comes only once the queue is empty.
      if (!state_->queue.empty()) {
        LldpAnnounce next = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return next;
      }
      if (state_->senders_gone) co_return std::nullopt;
    }
    // A post between the check and this wait leaves a wake-up stored, so none is lost.
    co_await state_->wake.wait();
  }
}

std::pair<AnnounceSender, AnnounceReceiver> new_announce_channel(boost::asio::any_io_executor executor,
                                                                 std::size_t capacity) {
  auto state = std::make_shared<AnnounceChannelState>(std::move(executor), capacity);
  // Both ends share one state, and the sender wraps it in a fresh Link, so only this sender and
  // its copies close the channel when they go.
  return {AnnounceSender(state), AnnounceReceiver(state)};
}

void CaptureStatus::set_started() {
  std::lock_guard lock(mutex_);
  state_.started = true;
}

void CaptureStatus::set_problem(std::string problem) {
  std::lock_guard lock(mutex_);
  // A problem also counts as started, so a reader sees that the device choice finished, with
  // problem holding why it failed.
  state_.started = true;
  state_.problem = std::move(problem);
}

// Requires mutex_ to be held. Returns the existing entry for name or appends one, so devices keeps
// first-seen order with one entry per name; the reference is valid only until the next append.
CaptureStatus::Device& CaptureStatus::device_locked(const std::string& name) {
  auto it = std::ranges::find(state_.devices, name, &Device::name);
  if (it != state_.devices.end()) return *it;
  return state_.devices.emplace_back(Device{.name = name, .capturing = false, .error = {}});
}

void CaptureStatus::set_capturing(const std::string& device) {
  std::lock_guard lock(mutex_);
  Device& d = device_locked(device);
  d.capturing = true;
  // Starting again on the same device clears the previous stop reason.
  d.error.clear();
}

void CaptureStatus::set_stopped(const std::string& device, std::string error) {
  std::lock_guard lock(mutex_);
  Device& d = device_locked(device);
  d.capturing = false;
  d.error = std::move(error);
}

CaptureStatus::Snapshot CaptureStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::string> devices_to_capture_on(const std::vector<CaptureDevice>& devices) {
  std::vector<std::string> kept;
  // Keeps a device only if libpcap gave it an address, did not flag it loopback and its name is
  // not exactly "lo". For example, eth0 with an address is kept, while an address-less tun0 is
  // not.
  for (const CaptureDevice& device : devices) {
    // Loopback carries no frames from boards; "wlo1" and the like are real interfaces.
    if (device.has_address && !device.loopback && device.name != "lo") kept.push_back(device.name);
  }
  return kept;
}

namespace {

// Linux accepts thread names of at most 15 characters plus the terminator; "lldp-capture" fits.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Used only on the single-device path; threads started for several devices end without a log line.
void capture_on_one(const std::string& device, const AnnounceSender& sender, const CaptureStatusPtr& status) {
  std::string error = run_capture_on_device(device, sender, status);
  std::cerr << ("LLDP: capture stopped: " + error + "\n") << std::flush;
}

}  // namespace

std::string capture_lldp_frames(const std::string& device, const FrameHandler& on_frame) {
  if (auto helper = find_capture_helper()) {
    HelperCaptureEnd end = capture_with_helper(*helper, device, on_frame);
    // A helper that did capture ends the whole call with its reason. Only a never-captured end
    // falls through to capturing in this process.
    if (!end.never_captured) return end.error;
  }
  auto capture = open_lldp_capture(device);
  if (!capture) return capture.error().text;
  // Read time-outs, every 500 ms without a frame, just loop again, so this returns only on a read
  // failure.
  for (;;) {
    CaptureRead read = read_lldp_frame(capture->get());
    if (read.kind == CaptureRead::Kind::frame) on_frame(read.frame);
    if (read.kind == CaptureRead::Kind::failed) return read.error;
  }
}

std::string run_capture_on_device(const std::string& device, const AnnounceSender& sender,
                                  const CaptureStatusPtr& status) {
  // Marked as capturing from the start: a capture that cannot open ends within moments.
  if (status) status->set_capturing(device);
  // The lambda holds sender by reference, which stays valid because capture_lldp_frames returns
  // before this function does.
  std::string error = capture_lldp_frames(device, [&sender](std::span<const std::uint8_t> frame) {
    // A full or closed channel drops the announce; capturing goes on.
    if (auto announce = parse_lldp_frame(frame)) (void)sender.post(std::move(*announce));
  });
  if (status) status->set_stopped(device, error);
  return error;
}

void capture_loop(AnnounceSender sender, CaptureStatusPtr status) {
  auto listed = list_capture_devices();
  if (!listed) {
    std::cerr << ("LLDP: unable to list interfaces: " + listed.error() + "\n") << std::flush;
    if (status) status->set_problem("unable to list interfaces: " + listed.error());
    return;
  }
  if (status) status->set_started();
  std::vector<std::string> devices = devices_to_capture_on(*listed);

  // Several devices get one thread each, and this thread waits for all of them; a single device,
  // or the fallback below, runs on this thread.
  if (devices.size() > 1) {
    std::vector<std::thread> threads;
    for (const std::string& device : devices) {
      // Each thread copies device, sender and status, so its capture keeps the channel open until
      // that thread ends.
      try {
        // A device that fails ends its own thread quietly; the others go on.
        threads.emplace_back([device, sender, status] { (void)run_capture_on_device(device, sender, status); });
      } catch (const std::system_error&) {
        // This thread gives up; the captures already started keep running.
        for (std::thread& t : threads) t.detach();
        // Detaching before returning is required, since destroying a joinable std::thread calls
        // std::terminate.
        return;
      }
    }
    for (std::thread& t : threads) t.join();
    return;
  }

  if (devices.empty()) {
    // Nothing qualifies: fall back to whatever device libpcap lists first.
    auto again = list_capture_devices();
    if (!again || again->empty()) {
      std::cerr << "LLDP: no suitable network interface (capture disabled)\n" << std::flush;
      if (status) status->set_problem("no suitable network interface");
      return;
    }
    // The second listing is unfiltered, so the chosen device may be loopback or have no address.
    devices.push_back(again->front().name);
  }
  capture_on_one(devices.front(), sender, status);
}

std::optional<AnnounceReceiver> start_capture(boost::asio::any_io_executor executor, CaptureStatusPtr status) {
  auto [sender, receiver] = new_announce_channel(std::move(executor));
  try {
    // The sender moves into the detached thread, and the channel gets the default capacity. If
    // std::thread construction throws, the lambda and its sender are destroyed, which closes the
    // channel, and the receiver is dropped along with the nullopt return.
    std::thread([sender = std::move(sender), status = std::move(status)]() mutable {
      name_this_thread("lldp-capture");
      capture_loop(std::move(sender), std::move(status));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::move(receiver);
}

}  // namespace dovra
