#pragma once
// How dovra-cli waits for its end: SIGINT or SIGTERM, or the seconds it was given.

#include <signal.h>

#include <optional>

namespace dovra::cli {

// Waits until one of `signals` (blocked by the caller in every thread) arrives, or
// until `seconds` have passed when given. Any other signal that cuts the wait short
// (a stop and continue, a child's end, a handler of the process or its libraries)
// does not end it: the wait goes on for the time left.
void wait_for_end(std::optional<unsigned> seconds, const sigset_t& signals);

}  // namespace dovra::cli
