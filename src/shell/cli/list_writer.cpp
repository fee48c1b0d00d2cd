/*
 * Runs one thread that writes board lists handed over by changed(). Only one pending source is
 * kept under the mutex; the thread takes it and builds and writes the list outside the lock.
 */
#include "shell/cli/list_writer.hpp"

#include <utility>

namespace dovra::cli {

// thread_ is declared last, so every other member is constructed before run() starts.
ListWriter::ListWriter(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}

ListWriter::~ListWriter() { finish(); }

void ListWriter::changed(AppHandle::BoardListSource take) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    // An older pending source is replaced, so only the latest list is built.
    pending_ = std::move(take);
  }
  wake_.notify_one();
}

void ListWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ListWriter::run() {
  for (;;) {
    AppHandle::BoardListSource take;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || finishing_; });
      // When finish() arrives with a list still pending, that list is written first and the thread
      // returns on the next turn.
      if (!pending_) return;  // finishing, nothing due
      take = std::exchange(pending_, nullptr);
    }
    write_(take());
  }
}

}  // namespace dovra::cli
