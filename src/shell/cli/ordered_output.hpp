#pragma once
// Standard output of `watch`, written by a thread of its own, in the order the lines
// were given. A board list waits in that order as a place holder: it is taken when the
// writer gets to it, and further changes while it waits use the same place. So a
// reader slower than the fleet changes gets fewer lists, the threads that emit are not
// held up by the pipe, and what a reader sees still follows the order of events.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/app_handle.hpp"

namespace dovra::cli {

class OrderedOutput {
public:
  using Write = std::function<void(const std::string& line)>;
  // How a list is written as a line.
  using RenderList = std::function<std::string(const BoardListSnapshot&)>;

  // Lines waiting beyond this hold up whoever gives the next one, as the pipe would.
  static constexpr std::size_t kMaxWaiting = 4096;

  OrderedOutput(Write write, RenderList render_list);
  ~OrderedOutput();  // finish()
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  // Any thread.
  void line(std::string text);
  void list_changed(AppHandle::BoardListSource take);

  // Writes everything given so far and ends the thread; anything given later is dropped.
  void finish();

private:
  void run();

  Write write_;
  RenderList render_list_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<std::string>> waiting_;  // nullopt: the list's place
  AppHandle::BoardListSource list_;                 // set while the list's place waits
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace dovra::cli
