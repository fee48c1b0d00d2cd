#include "runtime/paced_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace dovra {

namespace {

// Every writer that has started its thread, so that the shells can wait for all of
// them before the process ends.
struct WriterRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<PacedWriter>> writers;
};

WriterRegistry& writer_registry() {
  static auto* registry = new WriterRegistry;  // never destroyed: used up to the very end
  return *registry;
}

}  // namespace

PacedWriter::PacedWriter(std::string thread_name, std::function<void()> write, std::chrono::milliseconds interval)
    : thread_name_(std::move(thread_name)), write_(std::move(write)), interval_(interval) {}

std::shared_ptr<PacedWriter> PacedWriter::create(std::string thread_name, std::function<void()> write,
                                                 std::chrono::milliseconds interval) {
  return std::make_shared<PacedWriter>(std::move(thread_name), std::move(write), interval);
}

PacedWriter::~PacedWriter() { stop(); }

void PacedWriter::stop() {
  std::lock_guard joining(join_mutex_);
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wanted_.notify_one();
  // The thread holds no reference to the writer, so this never runs on it.
  if (thread.joinable()) thread.join();
}

void PacedWriter::request() {
  bool was_idle = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the owner is going away
    was_idle = written_ == changes_;
    ++changes_;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
      auto& registry = writer_registry();
      std::lock_guard listed(registry.mutex);
      std::erase_if(registry.writers, [](const auto& writer) { return writer.expired(); });
      registry.writers.push_back(weak_from_this());
    }
  }
  // A thread with changes pending will see this one too; only an idle one needs waking.
  if (was_idle) wanted_.notify_one();
}

void PacedWriter::wait_written() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = changes_;
  if (written_ >= target) return;
  ++flushes_waiting_;
  wanted_.notify_one();  // a thread gathering changes writes now
  finished_.wait(lock, [&] { return written_ >= target; });
  --flushes_waiting_;
}

void PacedWriter::run() {
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> last_write;
  for (;;) {
    wanted_.wait(lock, [&] { return stopping_ || written_ < changes_; });
    if (written_ == changes_) return;  // stopping, and everything is written
    // Changes that come within the interval of the last write are written together
    // at its end.
    if (last_write) {
      wanted_.wait_until(lock, *last_write + interval_, [&] { return stopping_ || flushes_waiting_ > 0; });
    }
    const std::uint64_t covered = changes_;
    lock.unlock();
    write_();
    lock.lock();
    last_write = std::chrono::steady_clock::now();
    written_ = covered;
    finished_.notify_all();
  }
}

void flush_paced_writers() {
  std::vector<std::shared_ptr<PacedWriter>> writers;
  {
    auto& registry = writer_registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.writers) {
      if (auto writer = weak.lock()) writers.push_back(std::move(writer));
    }
  }
  for (const auto& writer : writers) writer->wait_written();
}

}  // namespace dovra
