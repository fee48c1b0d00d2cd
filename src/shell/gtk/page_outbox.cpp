/*
 * Keeps everything bound for the page in one deque under one mutex; the post methods append and
 * take_all empties it in one step. drain_scheduled_ makes only the first post after a take_all
 * return true, so each batch gets one drain. list_at_ holds the index of the one waiting board
 * list, so a newer list overwrites it in place. drop_oldest_event shifts that index when it erases
 * an event ahead of the list. ScanStateRepeats stands apart and takes no lock.
 */
#include "shell/gtk/page_outbox.hpp"

#include <algorithm>
#include <utility>

namespace dovra::shell {

std::chrono::milliseconds list_pacing(std::size_t json_size) {
  // Integer division rounds down: 76,800 bytes gives 50 + 75 = 125 ms, 1,023 bytes gives 50 ms,
  // and 1 MiB would give 1074 ms, capped at 1000.
  return std::min(std::chrono::milliseconds(50 + json_size / 1024), std::chrono::milliseconds(1000));
}

// Callers hold mutex_; the flag is cleared only by take_all.
bool PageOutbox::schedule_if_idle() {
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

bool PageOutbox::post_answer(Delivery delivery) {
  std::lock_guard lock(mutex_);
  waiting_.push_back({std::move(delivery), Kind::kAnswer});
  return schedule_if_idle();
}

bool PageOutbox::post_event(Delivery delivery) {
  std::lock_guard lock(mutex_);
  // One event is dropped before the push, so no more than kEventLimit events wait at once; answers
  // and the list are never dropped here.
  if (events_waiting_ >= kEventLimit) drop_oldest_event();
  waiting_.push_back({std::move(delivery), Kind::kEvent});
  ++events_waiting_;
  return schedule_if_idle();
}

void PageOutbox::drop_oldest_event() {
  // Usually at the front: only answers and the one list can stand before it.
  auto oldest = std::ranges::find(waiting_, Kind::kEvent, &Waiting::kind);
  if (oldest == waiting_.end()) return;
  const auto at = static_cast<std::size_t>(oldest - waiting_.begin());
  waiting_.erase(oldest);
  // Erasing an entry ahead of the list moves the list down by one: a list at 5 with an event
  // erased at 2 is now at 4.
  if (list_at_ && *list_at_ > at) --*list_at_;
  --events_waiting_;
  ++dropped_events_;
}

bool PageOutbox::post_board_list(std::uint64_t sequence, Delivery delivery) {
  std::lock_guard lock(mutex_);
  // A repeated sequence number is refused too, and nothing is queued.
  if (newest_list_ && sequence <= *newest_list_) return false;  // a newer list was posted already
  newest_list_ = sequence;
  if (list_at_) {
    // The newer list takes over the waiting one's place, so it stays ordered against the answers
    // and events around it.
    waiting_[*list_at_].delivery = std::move(delivery);
    return false;  // the list it replaces has its drain scheduled
  }
  list_at_ = waiting_.size();
  waiting_.push_back({std::move(delivery), Kind::kList});
  return schedule_if_idle();
}

std::vector<PageOutbox::Delivery> PageOutbox::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> taken;
  taken.reserve(waiting_.size());
  for (Waiting& waiting : waiting_) taken.push_back(std::move(waiting.delivery));
  waiting_.clear();
  events_waiting_ = 0;
  list_at_.reset();
  // Cleared under the same lock as the emptying, so the next post after this returns true and
  // schedules a new drain.
  drain_scheduled_ = false;
  return taken;
}

std::uint64_t PageOutbox::take_dropped_count() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_events_, 0);
}

bool ScanStateRepeats::hand_over(std::uint64_t page, const std::string& json_text,
                                 std::chrono::steady_clock::time_point now) {
  // All three must match to skip a report: the first report, another page, different text, or 1 s
  // since the last hand-over each let it through.
  const bool repeat = handed_at_ && page == page_ && json_text == last_ && now - *handed_at_ < kRepeatAfter;
  if (repeat) return false;
  page_ = page;
  last_ = json_text;
  handed_at_ = now;
  return true;
}

}  // namespace dovra::shell
