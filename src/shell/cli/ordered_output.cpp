#include "shell/cli/ordered_output.hpp"

#include <utility>

namespace dovra::cli {

OrderedOutput::OrderedOutput(Write write, RenderList render_list)
    : write_(std::move(write)), render_list_(std::move(render_list)), thread_([this] { run(); }) {}

OrderedOutput::~OrderedOutput() { finish(); }

void OrderedOutput::line(std::string text) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kMaxWaiting || finishing_; });
    if (finishing_) return;
    waiting_.emplace_back(std::move(text));
  }
  changed_.notify_all();
}

void OrderedOutput::list_changed(AppHandle::BoardListSource take) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    const bool place_waits = static_cast<bool>(list_);
    list_ = std::move(take);
    if (place_waits) return;  // the waiting place takes the latest list
    waiting_.emplace_back(std::nullopt);
  }
  changed_.notify_all();
}

void OrderedOutput::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OrderedOutput::run() {
  for (;;) {
    std::optional<std::string> text;
    AppHandle::BoardListSource take;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !waiting_.empty() || finishing_; });
      if (waiting_.empty()) return;  // finishing, all written
      text = std::move(waiting_.front());
      waiting_.pop_front();
      if (!text) take = std::exchange(list_, nullptr);
    }
    changed_.notify_all();  // room for a held-up line
    write_(text ? *text : render_list_(take()));
  }
}

}  // namespace dovra::cli
