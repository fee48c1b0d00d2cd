#include "shell/gtk/page_outbox.hpp"

#include <algorithm>
#include <utility>

namespace dovra::shell {

std::chrono::milliseconds list_pacing(std::size_t json_size) {
  return std::min(std::chrono::milliseconds(50 + json_size / 1024), std::chrono::milliseconds(1000));
}

bool PageOutbox::schedule_if_idle() {
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

bool PageOutbox::post(Delivery delivery) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(delivery));
  return schedule_if_idle();
}

bool PageOutbox::post_board_list(std::uint64_t sequence, Delivery delivery) {
  std::lock_guard lock(mutex_);
  if (newest_list_ && sequence <= *newest_list_) return false;  // a newer list was posted already
  newest_list_ = sequence;
  if (list_at_) {
    waiting_[*list_at_] = std::move(delivery);
    return false;  // the list it replaces has its drain scheduled
  }
  list_at_ = waiting_.size();
  waiting_.push_back(std::move(delivery));
  return schedule_if_idle();
}

std::vector<PageOutbox::Delivery> PageOutbox::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> taken(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  list_at_.reset();
  drain_scheduled_ = false;
  return taken;
}

bool ScanStateRepeats::hand_over(std::uint64_t page, const std::string& json_text,
                                 std::chrono::steady_clock::time_point now) {
  const bool repeat = handed_at_ && page == page_ && json_text == last_ && now - *handed_at_ < kRepeatAfter;
  if (repeat) return false;
  page_ = page;
  last_ = json_text;
  handed_at_ = now;
  return true;
}

}  // namespace dovra::shell
