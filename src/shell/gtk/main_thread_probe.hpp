#pragma once
// The window's own measure of how long its main thread is held up: a high-priority
// 1 ms timeout fires late by about as long as the task that kept the main loop busy.
// Off unless DOVRA_MAIN_THREAD_PROBE names a file; then the figures are written there
// once a second (whole, replacing the last ones):
//   {"longest_ms": …, "p99_ms": …, "samples": …,            over the whole run
//    "second": N, "second_longest_ms": …}                     the N-th second alone
// The timeout wakes the main loop a thousand times a second, so it is for benchmarks.

namespace dovra::shell {

inline constexpr const char* kMainThreadProbeVariable = "DOVRA_MAIN_THREAD_PROBE";

// Starts the probe when the variable names a file. Main thread, once the loop runs.
void start_main_thread_probe();

}  // namespace dovra::shell
