/*
 * Measures how long the main loop is held up with a high-priority 1 ms timeout: each tick records
 * how much later than 1 ms after the previous tick it ran. Lateness goes into a histogram of 0.1
 * ms steps, and a running longest and a per-period longest are kept. Roughly once a second, tick
 * writes the totals, a 99th percentile taken from the histogram, and the period's longest to the
 * named file. All state lives in one Probe that only tick touches, on the main thread.
 */
#include "shell/gtk/main_thread_probe.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib.h>

namespace dovra::shell {
namespace {

constexpr guint kTickMs = 1;
constexpr gint64 kTickUs = kTickMs * 1000;
constexpr gint64 kWriteEveryUs = G_USEC_PER_SEC;
// Lateness counted in 0.1 ms steps up to a second; anything later goes in the last step.
constexpr std::size_t kSteps = 10000;
constexpr gint64 kStepUs = 100;

struct Probe {
  std::string path;
  gint64 last_tick = 0;
  gint64 next_write = 0;
  std::uint64_t samples = 0;
  gint64 longest_us = 0;
  gint64 second_longest_us = 0;
  std::uint64_t second = 0;
  std::array<std::uint64_t, kSteps> histogram{};
};

double ms(gint64 us) { return static_cast<double>(us) / 1000.0; }

gint64 percentile_us(const Probe& probe, double share) {
  // Gives the upper edge of the first step at which the running count passes samples × share. For
  // 1000 samples and 0.99, wanted is 990; if step 0 holds 995 samples, 995 > 990 gives 100 µs,
  // reported as 0.1 ms.
  const auto wanted = static_cast<std::uint64_t>(static_cast<double>(probe.samples) * share);
  std::uint64_t seen = 0;
  for (std::size_t step = 0; step < kSteps; ++step) {
    seen += probe.histogram[step];
    if (seen > wanted) return static_cast<gint64>(step + 1) * kStepUs;
  }
  // Reached only when no step's running count passes `wanted`, such as with no samples or a share
  // of 1 or more.
  return static_cast<gint64>(kSteps) * kStepUs;
}

void write_figures(Probe& probe) {
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"longest_ms\":%.1f,\"p99_ms\":%.1f,\"samples\":%llu,\"second\":%llu,\"second_longest_ms\":%.1f}\n",
                ms(probe.longest_us), ms(percentile_us(probe, 0.99)), static_cast<unsigned long long>(probe.samples),
                static_cast<unsigned long long>(probe.second), ms(probe.second_longest_us));
  GError* error = nullptr;
  // g_file_set_contents writes a file beside it and renames it over: a reader never
  // sees half of it.
  if (!g_file_set_contents(probe.path.c_str(), text, -1, &error)) {
    std::fprintf(stderr, "Window: main-thread probe: %s\n", error->message);
    g_clear_error(&error);
  }
}

gboolean tick(gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  const gint64 now = g_get_monotonic_time();
  // Time beyond the expected 1 ms period, clamped at zero for ticks that come early. A tick 3.4 ms
  // after the last one is 2.4 ms late and lands in step 24.
  const gint64 late = std::max<gint64>(now - probe.last_tick - kTickUs, 0);
  probe.last_tick = now;
  ++probe.samples;
  // Anything 1 s or later goes in the last step, index kSteps − 1.
  ++probe.histogram[std::min<std::size_t>(static_cast<std::size_t>(late / kStepUs), kSteps - 1)];
  probe.longest_us = std::max(probe.longest_us, late);
  probe.second_longest_us = std::max(probe.second_longest_us, late);
  // The next write is timed from now, so a stall that delays a tick also delays the write instead
  // of causing a burst of writes afterwards.
  if (now >= probe.next_write) {
    ++probe.second;
    write_figures(probe);
    // Reset after each write, so second_longest_ms covers only the period since the previous
    // write.
    probe.second_longest_us = 0;
    probe.next_write = now + kWriteEveryUs;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_main_thread_probe() {
  const char* path = std::getenv(kMainThreadProbeVariable);
  if (path == nullptr || *path == '\0') return;
  // No destroy function is given to the timeout, so the Probe is never freed.
  auto* probe = new Probe;  // runs as long as the main loop does
  probe->path = path;
  probe->last_tick = g_get_monotonic_time();
  probe->next_write = probe->last_tick + kWriteEveryUs;
  // High priority lets the tick run ahead of default-priority sources that are waiting, so its
  // lateness shows the task that held the loop, not a queue behind it.
  g_timeout_add_full(G_PRIORITY_HIGH, kTickMs, tick, probe, nullptr);
}

}  // namespace dovra::shell
