#pragma once
// The process-wide async runtime: one io_context on a small pool of worker
// threads, forgotten tasks that report escaping exceptions, time limits and sleeps.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dovra {

namespace asio = boost::asio;

// A completion token for `co_await`s that return their error code in a tuple
// instead of throwing it.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The process-wide io_context. It lives until the process ends.
asio::io_context& runtime_context();

// Starts the worker threads that run runtime_context(). Only the first call has an
// effect; later calls (with any count) do nothing.
void start_runtime(unsigned worker_threads = 4);

// Stops runtime_context() and joins its workers: a handler already running finishes,
// nothing else runs afterwards. Shells call it before they return from main, so no
// task is still at work while static objects are destroyed. Only the first call acts.
void stop_runtime();

// The executor of runtime_context().
asio::any_io_executor runtime_executor();

// Starts a forgotten task on `executor`. An exception escaping the task is written as
// one line to standard error, "<what>: <exception text>", instead of being swallowed
// or ending the process. Tasks that start helpers pass their own executor, so whoever
// runs an io_context owns everything started on it.
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string what);

// The same on the process runtime (starting it if needed), for top-level tasks.
void spawn_detached(asio::awaitable<void> task, std::string what);

namespace detail {

// The operators' `||` waits for the first operation to *succeed*: an exception from
// the operation would only surface once the timer had expired. So the operation
// is run in a wrapper that turns an exception into a value.
template <typename T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;
};

template <typename T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
  // (The value is awaited into a variable of its own: GCC 12 mishandles a co_await
  // inside a braced initializer.)
  std::optional<T> value;
  try {
    T result = co_await std::move(op);
    value.emplace(std::move(result));
  } catch (...) {
    co_return Outcome<T>{std::current_exception(), std::nullopt};
  }
  co_return Outcome<T>{nullptr, std::move(value)};
}

inline asio::awaitable<std::exception_ptr> capture_void(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
    co_return nullptr;
  } catch (...) {
    co_return std::current_exception();
  }
}

template <typename T>
asio::awaitable<std::optional<T>> race_with_timer(asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() != 0) co_return std::nullopt;
  auto& outcome = std::get<0>(result);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

inline asio::awaitable<bool> race_with_timer_void(asio::awaitable<void> op,
                                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (capture_void(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() != 0) co_return false;
  if (auto error = std::get<0>(result)) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

// Runs `op` with a time limit: its result, or std::nullopt when the limit expires
// first, in which case `op` is cancelled (and waited for until it has wound down, so
// `op` must react to cancellation). An exception thrown by `op` propagates at once.
//
// The operation and its timer run on a strand of their own: the race cancels the
// loser from the winner's completion, which must not run concurrently with the
// loser on another worker thread.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_with_timer(std::move(op), limit),
                                    asio::use_awaitable);
}

// The same for an operation without a result: true when it finished in time.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_with_timer_void(std::move(op), limit),
                                    asio::use_awaitable);
}

// Waits for `d` on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs body(0) ... body(count - 1) on the caller's executor, at most `parallel` at a
// time, and returns when all have finished. An exception escaping a body is written to
// standard error as "<what>: <text>" and the others go on.
asio::awaitable<void> for_each_limited(std::size_t count, std::size_t parallel,
                                       std::function<asio::awaitable<void>(std::size_t)> body, std::string what);

}  // namespace dovra
