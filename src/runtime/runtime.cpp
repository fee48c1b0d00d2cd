#include "runtime/runtime.hpp"

#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace dovra {

asio::io_context& runtime_context() {
  // Never destroyed: worker threads and forgotten tasks may outlive static destruction.
  static auto* context = new asio::io_context();
  return *context;
}

namespace {

struct Workers {
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Workers& workers() {
  static auto* w = new Workers();  // never destroyed, like the context
  return *w;
}

}  // namespace

void start_runtime(unsigned worker_threads) {
  static std::once_flag once;
  std::call_once(once, [worker_threads] {
    auto& context = runtime_context();
    // Keeps run() from returning while no task is pending.
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(
        context.get_executor());
    (void)guard;
    const unsigned count = worker_threads == 0 ? 1 : worker_threads;
    std::lock_guard lock(workers().mutex);
    for (unsigned i = 0; i < count; ++i) {
      workers().threads.emplace_back([&context] {
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::exception& e) {
            // A handler threw outside any task; report it and keep the worker alive.
            std::cerr << "Runtime worker: " << e.what() << '\n';
          }
        }
      });
    }
  });
}

void stop_runtime() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(workers().mutex);
    if (workers().stopped) return;
    workers().stopped = true;
    threads.swap(workers().threads);
  }
  runtime_context().stop();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // called from a task: it cannot wait for itself
    } else {
      thread.join();
    }
  }
}

asio::any_io_executor runtime_executor() { return runtime_context().get_executor(); }

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    std::ostringstream line;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      line << what << ": " << e.what() << '\n';
    } catch (...) {
      line << what << ": unknown exception\n";
    }
    // One write, so lines from several threads do not interleave.
    std::cerr << line.str() << std::flush;
  });
}

void spawn_detached(asio::awaitable<void> task, std::string what) {
  start_runtime();
  spawn_detached(runtime_executor(), std::move(task), std::move(what));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace dovra
