#pragma once
// What goes to the page (answers and events), in the order it was posted, on its way
// to the main thread. Board lists may be skipped: a list still waiting here is replaced
// in its place by a newer one, and a list older than one already posted is dropped, so
// the page never sees the fleet go back in time and a burst of lists costs the page one
// list. Other events are bounded: while the main thread is held up, boards keep sending
// (progress, scan states), and past kEventLimit waiting events the oldest one goes. An
// answer is never dropped: the page waits for it. Free of GTK, so it can be tested alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
  static constexpr std::size_t kEventLimit = 1024;

  // Each returns true when the caller must schedule a drain: nothing was waiting and
  // no drain was scheduled since the last take_all(). Any thread.
  bool post_answer(Delivery delivery);
  bool post_event(Delivery delivery);
  // `sequence` orders the lists: a higher number was taken later.
  bool post_board_list(std::uint64_t sequence, Delivery delivery);

  // Everything waiting, oldest first; the next post schedules a drain again.
  std::vector<Delivery> take_all();
  // How many events were dropped since the last call.
  std::uint64_t take_dropped_count();

private:
  enum class Kind { kAnswer, kEvent, kList };
  struct Waiting {
    Delivery delivery;
    Kind kind;
  };

  bool schedule_if_idle();
  void drop_oldest_event();

  std::mutex mutex_;
  std::deque<Waiting> waiting_;
  std::size_t events_waiting_ = 0;
  std::uint64_t dropped_events_ = 0;
  std::optional<std::size_t> list_at_;  // where the waiting board list stands
  std::optional<std::uint64_t> newest_list_;
  bool drain_scheduled_ = false;
};

// Scan states the page already shows. Discovery reports "not scanning" once per
// presence announce, and the page reads the whole board list again on each report:
// with a large fleet that is a hundred lists a second. A report equal to the last
// one handed to the same page is left out unless a second has passed since, so a
// page that missed one (it was not listening yet) is told again within a second.
// Main thread.
class ScanStateRepeats {
public:
  static constexpr std::chrono::milliseconds kRepeatAfter{1000};

  // Whether `json_text` is to be handed to page `page` at `now`; if so it becomes
  // the last one handed over.
  bool hand_over(std::uint64_t page, const std::string& json_text, std::chrono::steady_clock::time_point now);

private:
  std::uint64_t page_ = 0;
  std::string last_;
  std::optional<std::chrono::steady_clock::time_point> handed_at_;
};

}  // namespace dovra::shell
