#pragma once
// What goes to the page (answers and events), in the order it was posted, on its way
// to the main thread. Board lists are the one kind that may be skipped: a list still
// waiting here is replaced in its place by a newer one, and a list older than one
// already posted is dropped, so the page never sees the fleet go back in time and a
// burst of lists costs the page one list. Free of GTK, so it can be tested alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace dovra::shell {

// How long the page is left with a list of `json_size` bytes before it is handed the
// next: 50 ms, and 1 ms more per KiB (parsing and comparing a list costs the page in
// proportion to its size), at most a second. About 52 ms for a few boards, 125 ms for
// 250, 650 ms for 2,000.
std::chrono::milliseconds list_pacing(std::size_t json_size);

class PageOutbox {
public:
  using Delivery = std::function<void()>;

  // Each returns true when the caller must schedule a drain: nothing was waiting and
  // no drain was scheduled since the last take_all(). Any thread.
  bool post(Delivery delivery);
  // `sequence` orders the lists: a higher number was taken later.
  bool post_board_list(std::uint64_t sequence, Delivery delivery);

  // Everything waiting, oldest first; the next post schedules a drain again.
  std::vector<Delivery> take_all();

private:
  bool schedule_if_idle();

  std::mutex mutex_;
  std::deque<Delivery> waiting_;
  std::optional<std::size_t> list_at_;  // where the waiting board list stands
  std::optional<std::uint64_t> newest_list_;
  bool drain_scheduled_ = false;
};

}  // namespace dovra::shell
