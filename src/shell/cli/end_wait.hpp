#pragma once
// How dovra-cli waits: for SIGINT or SIGTERM, for the seconds it was given, or for
// something it is waiting to see.

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>

namespace dovra::cli {

enum class WaitEnd { Done, TimeUp, Signalled };

// Waits until `done` holds (checked every 100 ms; never, when it is empty),
// `deadline` passes (when given) or one of `signals` (blocked by the caller in every
// thread) arrives. Any other signal that cuts the wait short (a stop and continue, a
// child's end, a handler of the process or its libraries) does not end it: the wait
// goes on for the time left.
WaitEnd wait_until(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const sigset_t& signals);

// Waits until one of `signals` arrives, or until `seconds` have passed when given.
void wait_for_end(std::optional<unsigned> seconds, const sigset_t& signals);

}  // namespace dovra::cli
