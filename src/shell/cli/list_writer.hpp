#pragma once
// Board lists for standard output, written from a thread of their own. The latest list
// is taken when the writer gets to it: a reader slower than the fleet changes gets
// fewer lists, and the thread that changed the map is never held up by the pipe.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host/app_handle.hpp"

namespace dovra::cli {

class ListWriter {
public:
  using Write = std::function<void(const BoardListSnapshot&)>;

  explicit ListWriter(Write write);
  ~ListWriter();  // finish()
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;

  // The list changed; `take` makes the current one. Any thread.
  void changed(AppHandle::BoardListSource take);

  // Writes a list still due and ends the thread; later changes are dropped.
  void finish();

private:
  void run();

  Write write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  AppHandle::BoardListSource pending_;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace dovra::cli
